#!/usr/bin/env bash
# HTTP/2 beside HTTP/1.1 on the same vorex server over TLS, through the S3 API
# and on the same objects (GETs of presigned URLs, so both clients send the
# same signed requests):
#   1. 4 KiB GETs, each HTTP/2 run beside an HTTP/1.1 one with as many
#      requests in flight: h2load with CONNECTIONS connections of one stream
#      each, and with CONNECTIONS/STREAMS connections of STREAMS streams each,
#      beside wrk with CONNECTIONS connections; h2load with CONNECTIONS
#      connections of STREAMS streams each beside wrk with
#      CONNECTIONS*STREAMS connections;
#   2. a 64 MiB GET: h2load (one connection) beside wrk (one connection),
#      repeated for DURATION;
# in ROUNDS rounds, the clients taking turns within each.
# Ratios HTTP/2 / HTTP/1.1; goal >= 0.8. Beside each run, the server's CPU
# time per request or per MiB (steadier than rates on a loaded machine).
#
# h2load offers "h2" and "http/1.1" by default, and the server prefers
# "http/1.1": it is told to offer "h2" alone, and every h2load run must
# report "h2" as its protocol, else the script fails.
#
# Environment: BUILD_DIR (build/release), SKIP_BUILD (set: use the binary as
# it is), DURATION (10s), ROUNDS (3: the clients take turns, round after
# round, and the medians are reported), THREADS (4), CONNECTIONS (64),
# STREAMS (8), PORT (18443).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
conns="${CONNECTIONS:-64}"
streams="${STREAMS:-8}"
rounds="${ROUNDS:-3}"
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
# Requests a run completed: wrk's "N requests in", h2load's "N done".
wrk_reqs() { awk '/ requests in / {print $1}'; }
h2_reqs() { awk '/^requests:/ { for (i = 1; i < NF; i++) if ($(i + 1) ~ /^done/) print $i }'; }
# MiB a run received: wrk's "..., 7.51GB read", h2load's "traffic: ... (N) total".
wrk_mib() {
  awk '/ requests in / { v = $(NF - 1); u = substr(v, length(v) - 1);
       v = substr(v, 1, length(v) - 2); if (u == "GB") v *= 1024; if (u == "KB") v /= 1024; printf "%.1f\n", v }'
}
h2_mib() { awk '/^traffic:/ { v = $3; gsub(/[()]/, "", v); printf "%.1f\n", v / 1048576 }'; }
# h2load offering HTTP/2 alone; the run's report must name it.
# A run that outlives its duration by a minute is cut off (an h2load that
# stopped reading at the end of its duration was seen here); its figure is
# then missing and the script fails.
h2() { timeout $((secs + 60)) h2load --npn-list=h2 "$@" || true; }
check_h2() {
  grep -q '^Application protocol: h2$' "$1" || { echo "h2.sh: $1 did not run over HTTP/2" >&2; exit 1; }
  grep -q '^finished in' "$1" || { echo "h2.sh: $1 did not finish" >&2; exit 1; }
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# The server's CPU time (user and system, clock ticks) so far.
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
# Runs one client ("$1": wrk or h2) into file "$2" with the rest as its
# arguments, and appends the server's CPU microseconds per request to "$2.cpu"
# (per MiB received for files named *64m*).
measure() {
  local kind="$1" out="$2" before after n
  shift 2
  before=$(cpu_ticks)
  if [ "$kind" = wrk ]; then wrk "$@" >"$out"; else h2 "$@" >"$out"; fi
  after=$(cpu_ticks)
  case "$kind:$out" in
    wrk:*64m*) n=$(wrk_mib <"$out") ;;
    h2:*64m*) n=$(h2_mib <"$out") ;;
    wrk:*) n=$(wrk_reqs <"$out") ;;
    *) n=$(h2_reqs <"$out") ;;
  esac
  awk -v t=$((after - before)) -v hz="$hz" -v n="${n:-0}" \
    'BEGIN { if (n > 0) printf "%.0f\n", t * 1e6 / hz / n; else print 0 }' >>"$out.cpu"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
range() { sort -n | awk '{a[NR]=$1} END {print a[1] "-" a[NR]}'; }
few=$((conns / streams))
many=$((conns * streams))
w4s=(); h4s=(); h4fs=(); w4ms=(); h4ms=(); w64s=(); h64s=()
for i in $(seq "$rounds"); do
  # 4 KiB: each client in turn on the same server and objects.
  measure wrk "$work/wrk4k.txt" -t"$threads" -c"$conns" -d"$duration" "$url4k"
  measure h2 "$work/h2load4k.txt" -t"$threads" -c"$conns" -m1 -D"$secs" "$url4k"
  measure h2 "$work/h2load4kf.txt" -t"$threads" -c"$few" -m"$streams" -D"$secs" "$url4k"
  measure wrk "$work/wrk4km.txt" -t"$threads" -c"$many" -d"$duration" "$url4k"
  measure h2 "$work/h2load4km.txt" -t"$threads" -c"$conns" -m"$streams" -D"$secs" "$url4k"
  w4s+=("$(wrk_rps <"$work/wrk4k.txt")")
  h4s+=("$(h2_rps <"$work/h2load4k.txt")")
  h4fs+=("$(h2_rps <"$work/h2load4kf.txt")")
  w4ms+=("$(wrk_rps <"$work/wrk4km.txt")")
  h4ms+=("$(h2_rps <"$work/h2load4km.txt")")
  for f in h2load4k h2load4kf h2load4km; do
    check_h2 "$work/$f.txt"
    grep -qE "^status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx" "$work/$f.txt" ||
      { echo "h2.sh: failed requests: $(grep '^status codes' "$work/$f.txt")" >&2; exit 1; }
  done
  # 64 MiB: one connection each.
  measure wrk "$work/wrk64m.txt" -t1 -c1 -d"$duration" "$url64m"
  measure h2 "$work/h2load64m.txt" -t1 -c1 -m1 -D"$secs" "$url64m"
  w64s+=("$(wrk_mbs <"$work/wrk64m.txt")")
  h64s+=("$(h2_mbs <"$work/h2load64m.txt")")
  check_h2 "$work/h2load64m.txt"
  echo "round $i: 4 KiB req/s (server CPU us per request): wrk x$conns ${w4s[-1]} ($(tail -1 "$work/wrk4k.txt.cpu")), h2 ${conns}x1 ${h4s[-1]} ($(tail -1 "$work/h2load4k.txt.cpu"); $(ratio "${h4s[-1]}" "${w4s[-1]}")), h2 ${few}x$streams ${h4fs[-1]} ($(tail -1 "$work/h2load4kf.txt.cpu"); $(ratio "${h4fs[-1]}" "${w4s[-1]}")); wrk x$many ${w4ms[-1]} ($(tail -1 "$work/wrk4km.txt.cpu")), h2 ${conns}x$streams ${h4ms[-1]} ($(tail -1 "$work/h2load4km.txt.cpu"); $(ratio "${h4ms[-1]}" "${w4ms[-1]}")); 64 MiB MiB/s (CPU us per MiB): wrk ${w64s[-1]} ($(tail -1 "$work/wrk64m.txt.cpu")), h2 ${h64s[-1]} ($(tail -1 "$work/h2load64m.txt.cpu"); $(ratio "${h64s[-1]}" "${w64s[-1]}")); load $(cut -d' ' -f1 /proc/loadavg)"
done
med() { printf '%s\n' "$@" | median; }
w4=$(med "${w4s[@]}"); h4=$(med "${h4s[@]}"); h4f=$(med "${h4fs[@]}"); w4m=$(med "${w4ms[@]}"); h4m=$(med "${h4ms[@]}")
w64=$(med "${w64s[@]}"); h64=$(med "${h64s[@]}")
cpu() { echo "$(median <"$work/$1.cpu") (rounds $(range <"$work/$1.cpu"))"; }
cpuratio() { ratio "$(median <"$work/$1.cpu")" "$(median <"$work/$2.cpu")"; }
echo "== medians of $rounds rounds, $duration each; server CPU per request (per MiB for 64 MiB) in us"
echo "4 KiB, $conns in flight: wrk HTTP/1.1 $conns connections:  $w4 req/s, CPU $(cpu wrk4k.txt)"
echo "4 KiB, $conns in flight: h2load $conns connections x 1:     $h4 req/s (ratio $(ratio "$h4" "$w4")), CPU $(cpu h2load4k.txt) (HTTP/1.1's / this $(cpuratio wrk4k.txt h2load4k.txt))"
echo "4 KiB, $conns in flight: h2load $few connections x $streams:      $h4f req/s (ratio $(ratio "$h4f" "$w4")), CPU $(cpu h2load4kf.txt) (HTTP/1.1's / this $(cpuratio wrk4k.txt h2load4kf.txt))"
echo "4 KiB, $many in flight: wrk HTTP/1.1 $many connections: $w4m req/s, CPU $(cpu wrk4km.txt)"
echo "4 KiB, $many in flight: h2load $conns connections x $streams:    $h4m req/s (ratio $(ratio "$h4m" "$w4m")), CPU $(cpu h2load4km.txt) (HTTP/1.1's / this $(cpuratio wrk4km.txt h2load4km.txt))"
echo "64 MiB, one connection: wrk HTTP/1.1  $w64 MiB/s, CPU $(cpu wrk64m.txt)"
echo "64 MiB, one connection: h2load HTTP/2 $h64 MiB/s (ratio $(ratio "$h64" "$w64")), CPU $(cpu h2load64m.txt) (HTTP/1.1's / this $(cpuratio wrk64m.txt h2load64m.txt))"
