#!/bin/sh
# The client's 1 GiB multipart upload (16 MiB parts, 4 workers) beside
# awscli's `s3 cp` of a 1 GiB file with the same part size and concurrency,
# both to one `vorex server` on one directory on loopback, in one run.
set -eu
BUILD_DIR=${BUILD_DIR:-build/rel}
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export VOREX_ACCESS_KEY=benchaccess VOREX_SECRET_KEY=bench-secret-key-1234
"$BUILD_DIR/vorex" server --address "127.0.0.1:$port" "$work/data" > "$work/server.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for i in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/vorex/health/live" > /dev/null && break
  sleep 0.1
done
export AWS_CONFIG_FILE="$work/aws.cfg" AWS_SHARED_CREDENTIALS_FILE="$work/aws.creds"
export AWS_ACCESS_KEY_ID=$VOREX_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$VOREX_SECRET_KEY AWS_DEFAULT_REGION=us-east-1
aws="/usr/bin/aws --endpoint-url http://127.0.0.1:$port --no-cli-pager"
$aws s3 mb s3://bench > /dev/null
aws configure set default.s3.multipart_chunksize 16MB
aws configure set default.s3.max_concurrent_requests 4
truncate -s 1G "$work/1gib"
VOREX_BENCH_ENDPOINT=127.0.0.1:$port VOREX_BENCH_ACCESS=$VOREX_ACCESS_KEY VOREX_BENCH_SECRET=$VOREX_SECRET_KEY \
  "$BUILD_DIR/bench/client_upload_bench"
for i in 1 2 3; do
  start=$(date +%s.%N)
  $aws s3 cp "$work/1gib" s3://bench/aws-1gib > /dev/null
  end=$(date +%s.%N)
  echo "awscli s3 cp 1 GiB: $(echo "$end - $start" | bc) s"
done
