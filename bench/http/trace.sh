#!/usr/bin/env bash
# Requests per second of the node's HTTP server (the trivial answer of
# bench/http/run.sh, through the statistics middleware and its duration
# histogram) with one trace subscriber attached and a metrics scrape every
# second, beside the same server without either. Each round runs both, the
# order turning every round (plain then traced, traced then plain, ...) so
# that a load that drifts during the run weighs on both alike. Reports each
# run with the server's CPU time per request (all its threads, user and
# system, from /proc) and the share of the traced requests whose record the
# subscriber took, then the medians and the ratios traced / plain: of the
# medians, and the median and range of the rounds' own ratios. Goal: >= 0.9.
#
# With INSTRUCTIONS=1 it first counts the instructions per request of both
# servers under callgrind (valgrind): 1000 and then 4000 kept-alive GETs on
# each of four curl connections, the difference of the two totals divided by
# the 12000 requests between them, so start-up and shut-down cancel out.
#
# Environment: BUILD_DIR (build/release; an existing folder keeps its build type), DURATION (5s), THREADS (4),
# CONNECTIONS (64), ROUNDS (8), PORT (18090), SERVER (a server binary to run
# instead of the one built, e.g. one saved from before a change),
# INSTRUCTIONS (0), TRACE_MODE (--trace: the subscriber takes every record it
# can; --trace-json: it also writes each as JSON, on a core of its own that
# the requests then lack).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
duration="${DURATION:-5s}"
threads="${THREADS:-4}"
conns="${CONNECTIONS:-64}"
rounds="${ROUNDS:-8}"
port="${PORT:-18090}"
mode="${TRACE_MODE:---trace}"

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "trace.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
if [ "${INSTRUCTIONS:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "trace.sh: valgrind is missing" >&2; exit 1; }
fi

if [ -n "${SERVER:-}" ]; then
  bin="$SERVER"
else
  # An existing build folder keeps its build type.
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vorex_http_bench_server >/dev/null
  bin="$build/bench/http/vorex_http_bench_server"
fi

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

waitUp() {
  for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$port/hello" && return
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "trace.sh: the server did not start" >&2
  exit 1
}
start() {  # [--trace]
  : >"$work/server.log"
  "$bin" "127.0.0.1:$port" "$@" >>"$work/server.log" 2>&1 &
  server=$!
  waitUp
}
stop() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}
ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
# Prints the requests per second, the server's CPU µs per request and the
# number of requests.
rps() {
  local t0 out
  t0=$(ticks)
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/hello")
  awk -v t="$(( $(ticks) - t0 ))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1}
    /^Requests\/sec:/ {r = $2}
    END {printf "%s %.2f %d\n", r, t * 1e6 / hz / n, n}' <<<"$out"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
range() { sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%.2f–%.2f", lo, hi}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

if [ "${INSTRUCTIONS:-0}" = 1 ]; then
  for n in 1000 4000; do
    for _ in $(seq "$n"); do printf 'url = http://127.0.0.1:%s/hello\noutput = /dev/null\n' "$port"; done >"$work/k$n"
  done
  # Prints the instructions the server ran, all threads, for 4 x n requests.
  instructions() {  # n [--trace]
    local n=$1 cs=()
    shift
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.$n" "$bin" "127.0.0.1:$port" "$@" \
      >"$work/server.log" 2>&1 &
    server=$!
    waitUp
    for _ in 1 2 3 4; do curl -s -K "$work/k$n" & cs+=($!); done
    wait "${cs[@]}"
    stop
    awk '/^summary:/ {s += $2} END {print s}' "$work/cg.$n"*
    rm -f "$work/cg.$n"*
  }
  perRequest() {  # [--trace]
    local a b
    a=$(instructions 1000 "$@")
    b=$(instructions 4000 "$@")
    echo $(( (b - a) / 12000 ))
  }
  ip=$(perRequest)
  it=$(perRequest "$mode")
  echo "instructions per request (callgrind): plain $ip, traced $it, ratio $(div "$it" "$ip")"
fi

plain=() traced=() plaincpu=() tracedcpu=() ratios=() cpuratios=() taken=()
runPlain() {
  start
  read -r r c _ <<<"$(rps)"
  plain+=("$r")
  plaincpu+=("$c")
  stop
}
runTraced() {
  local n took
  start "$mode"
  ( while sleep 1; do
      curl -s -o "$work/scrape.txt" "http://127.0.0.1:$port/vorex/prometheus/metrics" || true
    done ) &
  scraper=$!
  read -r r c n <<<"$(rps)"
  traced+=("$r")
  tracedcpu+=("$c")
  kill "$scraper"; wait "$scraper" 2>/dev/null || true
  scraper=""
  grep -q '^vorex_http_requests_duration_seconds_count{request_type="GET"}' "$work/scrape.txt" ||
    { echo "trace.sh: the scrape has no request histogram" >&2; exit 1; }
  stop
  took=$(awk '/trace subscriber took/ {print $4}' "$work/server.log")
  taken+=("$(div "${took:-0}" "$n")")
}
for i in $(seq "$rounds"); do
  if (( i % 2 )); then runPlain; runTraced; else runTraced; runPlain; fi
  ratios+=("$(div "${traced[-1]}" "${plain[-1]}")")
  cpuratios+=("$(div "${tracedcpu[-1]}" "${plaincpu[-1]}")")
  echo "round $i: plain ${plain[-1]} req/s (${plaincpu[-1]} µs CPU each), traced + scraped ${traced[-1]} req/s" \
    "(${tracedcpu[-1]} µs, records taken for ${taken[-1]} of the requests): ratio ${ratios[-1]}, CPU ${cpuratios[-1]}"
done
p=$(printf '%s\n' "${plain[@]}" | median)
t=$(printf '%s\n' "${traced[@]}" | median)
echo "median: plain $p req/s, traced + scraped $t req/s, ratio $(div "$t" "$p");" \
  "rounds' ratios: median $(printf '%s\n' "${ratios[@]}" | median), $(printf '%s\n' "${ratios[@]}" | range)"
pc=$(printf '%s\n' "${plaincpu[@]}" | median)
tc=$(printf '%s\n' "${tracedcpu[@]}" | median)
echo "median server CPU per request: plain $pc µs, traced + scraped $tc µs, ratio $(div "$tc" "$pc");" \
  "rounds' ratios: median $(printf '%s\n' "${cpuratios[@]}" | median), $(printf '%s\n' "${cpuratios[@]}" | range)"
echo "records taken by the subscriber: median $(printf '%s\n' "${taken[@]}" | median) of the traced requests," \
  "$(printf '%s\n' "${taken[@]}" | range)"
