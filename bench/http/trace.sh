#!/usr/bin/env bash
# Requests per second of the node's HTTP server (the trivial answer of
# bench/http/run.sh, through the statistics middleware and its duration
# histogram) with one trace subscriber attached and a metrics scrape every
# second, beside the same server without either, in turns (plain, traced,
# plain, traced ...). Reports each run and the ratio traced / plain of the
# medians. Goal: >= 0.9.
#
# Environment: BUILD_DIR (build/release; an existing folder keeps its build type), DURATION (10s), THREADS (4),
# CONNECTIONS (64), ROUNDS (3), PORT (18090), TRACE_MODE (--trace: the
# subscriber takes every record it can; --trace-json: it also writes each as
# JSON, on a core of its own that the requests then lack).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
conns="${CONNECTIONS:-64}"
rounds="${ROUNDS:-3}"
port="${PORT:-18090}"

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "trace.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

# An existing build folder keeps its build type.
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vorex_http_bench_server >/dev/null

work="$(mktemp -d)"
server=""
scraper=""
cleanup() {
  [ -n "$scraper" ] && kill "$scraper" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # [--trace]
  "$build/bench/http/vorex_http_bench_server" "127.0.0.1:$port" "$@" >>"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/hello" && return
    sleep 0.1
  done
  echo "trace.sh: the server did not start" >&2
  exit 1
}
stop() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}
rps() {
  wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/hello" | awk '/^Requests\/sec:/ {print $2}'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

plain=()
traced=()
for i in $(seq "$rounds"); do
  start
  plain+=("$(rps)")
  stop

  start "${TRACE_MODE:---trace}"
  ( while sleep 1; do
      curl -s -o "$work/scrape.txt" "http://127.0.0.1:$port/vorex/prometheus/metrics" || true
    done ) &
  scraper=$!
  traced+=("$(rps)")
  kill "$scraper"; wait "$scraper" 2>/dev/null || true
  scraper=""
  grep -q '^vorex_http_requests_duration_seconds_count{request_type="GET"}' "$work/scrape.txt" ||
    { echo "trace.sh: the scrape has no request histogram" >&2; exit 1; }
  stop
  echo "round $i: plain ${plain[-1]} req/s, traced + scraped ${traced[-1]} req/s"
done
p=$(printf '%s\n' "${plain[@]}" | median)
t=$(printf '%s\n' "${traced[@]}" | median)
echo "median: plain $p req/s, traced + scraped $t req/s, ratio $(awk -v a="$t" -v b="$p" 'BEGIN {printf "%.2f", a / b}')"
grep 'trace subscriber took' "$work/server.log" | tail -1
