#!/usr/bin/env bash
# HTTP/2 beside HTTP/1.1 on the same vorex server over TLS, through the S3 API
# and on the same objects (GETs of presigned URLs, so both clients send the
# same signed requests):
#   1. 4 KiB GETs: h2load over HTTP/2 (CONNECTIONS connections, one stream
#      each, and STREAMS streams each) beside wrk over HTTP/1.1 (CONNECTIONS
#      connections);
#   2. a 64 MiB GET: h2load (one connection) beside wrk (one connection),
#      repeated for DURATION.
# Ratios HTTP/2 / HTTP/1.1; goal >= 0.8.
#
# Environment: BUILD_DIR (build/release), SKIP_BUILD (set: use the binary as
# it is), DURATION (10s), THREADS (4), CONNECTIONS (64), STREAMS (8), PORT (18443).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
conns="${CONNECTIONS:-64}"
streams="${STREAMS:-8}"
port="${PORT:-18443}"
secs="${duration%s}"

for tool in h2load wrk openssl python3; do
  command -v "$tool" >/dev/null || { echo "h2.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [ -z "${SKIP_BUILD:-}" ]; then
  [ -n "${BUILD_DIR:-}" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vorex >/dev/null
fi

work="$(mktemp -d /dev/shm/vorex-h2-bench.XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/certs/CAs" "$work/data"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/certs/private.key" -out "$work/certs/public.crt" 2>/dev/null
export VOREX_ACCESS_KEY=benchaccesskey VOREX_SECRET_KEY=bench-secret-key-0123
HOME="$work" "$build/vorex" server --address "127.0.0.1:$port" --certs-dir "$work/certs" "$work/data" \
  >"$work/vorex.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sk "https://127.0.0.1:$port/vorex/health/live" -o /dev/null && break
  sleep 0.2
done

# The bucket, the two objects and presigned GET URLs for them.
read -r url4k url64m < <(python3 - "$port" "$work/certs/public.crt" <<'PY'
import os, sys
import boto3
from botocore.config import Config
port, ca = sys.argv[1], sys.argv[2]
s3 = boto3.client("s3", endpoint_url=f"https://127.0.0.1:{port}", aws_access_key_id=os.environ["VOREX_ACCESS_KEY"],
                  aws_secret_access_key=os.environ["VOREX_SECRET_KEY"], region_name="us-east-1", verify=ca,
                  config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
s3.create_bucket(Bucket="bench")
s3.put_object(Bucket="bench", Key="4k", Body=os.urandom(4096))
s3.put_object(Bucket="bench", Key="64m", Body=os.urandom(64 << 20))
urls = [s3.generate_presigned_url("get_object", Params={"Bucket": "bench", "Key": k}, ExpiresIn=3600)
        for k in ("4k", "64m")]
print(" ".join(urls))
PY
)

# wrk's requests/s and h2load's.
wrk_rps() { awk '/^Requests\/sec:/ {print $2}'; }
wrk_mbs() {
  awk '/^Transfer\/sec:/ { v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2);
       if (u == "GB") v *= 1024; if (u == "KB") v /= 1024; printf "%.0f\n", v }'
}
h2_rps() { awk '/^finished in/ { gsub(",", "", $4); print $4 }'; }
h2_mbs() {
  awk '/^finished in/ { v = $6; u = v; sub(/^[0-9.]+/, "", u); v += 0;
       if (u ~ /^GB/) v *= 1024; if (u ~ /^KB/) v /= 1024; printf "%.0f\n", v }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "== 4 KiB GET, $conns connections, $duration"
w4=$(wrk -t"$threads" -c"$conns" -d"$duration" "$url4k" | tee "$work/wrk4k.txt" | wrk_rps)
h4=$(h2load -t"$threads" -c"$conns" -m1 -D"$secs" "$url4k" | tee "$work/h2load4k.txt" | h2_rps)
h4m=$(h2load -t"$threads" -c"$conns" -m"$streams" -D"$secs" "$url4k" | tee "$work/h2load4km.txt" | h2_rps)
grep -E "^status codes" "$work/h2load4k.txt" "$work/h2load4km.txt" || true
echo "wrk HTTP/1.1:                 $w4 req/s"
echo "h2load HTTP/2, 1 stream:      $h4 req/s (ratio $(ratio "$h4" "$w4"))"
echo "h2load HTTP/2, $streams streams:     $h4m req/s (ratio $(ratio "$h4m" "$w4"))"

echo "== 64 MiB GET, one connection, $duration"
w64=$(wrk -t1 -c1 -d"$duration" "$url64m" | tee "$work/wrk64m.txt" | wrk_mbs)
h64=$(h2load -t1 -c1 -m1 -D"$secs" "$url64m" | tee "$work/h2load64m.txt" | h2_mbs)
grep -E "^status codes" "$work/h2load64m.txt" || true
echo "wrk HTTP/1.1:    $w64 MiB/s"
echo "h2load HTTP/2:   $h64 MiB/s (ratio $(ratio "$h64" "$w64"))"
