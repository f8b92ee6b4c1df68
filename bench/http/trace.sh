#!/usr/bin/env bash
# Requests per second of the node's HTTP server (the trivial answer of
# bench/http/run.sh, through the statistics middleware and its duration
# histogram) with one trace subscriber attached and a metrics scrape every
# second, beside the same server without either, in turns (plain, traced,
# plain, traced ...). Reports each run with the server's CPU time per request
# (all its threads, user and system) and the ratio traced / plain of the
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
ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
# Prints the requests per second and the server's CPU µs per request.
rps() {
  local t0 out
  t0=$(ticks)
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/hello")
  awk -v t="$(( $(ticks) - t0 ))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1}
    /^Requests\/sec:/ {r = $2}
    END {printf "%s %.1f\n", r, t * 1e6 / hz / n}' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

plain=()
traced=()
plaincpu=()
tracedcpu=()
for i in $(seq "$rounds"); do
  start
  read -r r c <<<"$(rps)"
  plain+=("$r")
  plaincpu+=("$c")
  stop

  start "${TRACE_MODE:---trace}"
  ( while sleep 1; do
      curl -s -o "$work/scrape.txt" "http://127.0.0.1:$port/vorex/prometheus/metrics" || true
    done ) &
  scraper=$!
  read -r r c <<<"$(rps)"
  traced+=("$r")
  tracedcpu+=("$c")
  kill "$scraper"; wait "$scraper" 2>/dev/null || true
  scraper=""
  grep -q '^vorex_http_requests_duration_seconds_count{request_type="GET"}' "$work/scrape.txt" ||
    { echo "trace.sh: the scrape has no request histogram" >&2; exit 1; }
  stop
  echo "round $i: plain ${plain[-1]} req/s (${plaincpu[-1]} µs CPU each), traced + scraped ${traced[-1]} req/s (${tracedcpu[-1]} µs)"
done
p=$(printf '%s\n' "${plain[@]}" | median)
t=$(printf '%s\n' "${traced[@]}" | median)
echo "median: plain $p req/s, traced + scraped $t req/s, ratio $(awk -v a="$t" -v b="$p" 'BEGIN {printf "%.2f", a / b}')"
pc=$(printf '%s\n' "${plaincpu[@]}" | median)
tc=$(printf '%s\n' "${tracedcpu[@]}" | median)
echo "median server CPU per request: plain $pc µs, traced + scraped $tc µs, ratio $(awk -v a="$tc" -v b="$pc" 'BEGIN {printf "%.2f", a / b}')"
grep 'trace subscriber took' "$work/server.log" | tail -1
