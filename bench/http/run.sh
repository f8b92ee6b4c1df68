#!/usr/bin/env bash
# HTTP load benchmarks: vorex's HTTP/1.1 server (the node's own server: its
# listener, deadlines, request count and traffic statistics) beside nginx,
# both on loopback in the same run, reported as ratios (vorex / nginx).
#   0. resident memory and threads of IDLE_CONNS (10000) kept-alive idle
#      connections (each made one request), as the growth over the idle server;
#   1. requests per second of a trivial answer over keep-alive connections (wrk;
#      nginx serves a 2-byte file), with wrk's latency percentiles, at
#      CONNECTIONS and at MANY_CONNECTIONS (1024);
#   2. a 1 GiB streamed PUT (vorex: a discarding handler; nginx: an answer that
#      discards the body), with curl;
#   3. a 1 GiB GET (vorex: from memory; nginx: a file in /dev/shm), with curl;
#   4. vorex's own client: a 1 GiB GET from vorex's server beside curl's GET of
#      the same answer, and the mean time of a small call on one connection
#      beside wrk's single-connection latency on the same server.
# Goals: idle connections cost no thread each and at most 4 KiB each;
# ratio 1 >= 0.7; ratios 2, 3 and 4 (GET) >= 0.8; the small call
# <= 1.5x wrk's latency.
#
# Environment: BUILD_DIR (build/release), DURATION (10s), THREADS (4),
# CONNECTIONS (64), MANY_CONNECTIONS (1024), IDLE_CONNS (10000), PORT_VOREX (18080), PORT_NGINX (18081).
# The idle part needs about IDLE_CONNS + 100 open files per process (ulimit -n).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
conns="${CONNECTIONS:-64}"
pv="${PORT_VOREX:-18080}"
pn="${PORT_NGINX:-18081}"
idle="${IDLE_CONNS:-10000}"
many="${MANY_CONNECTIONS:-1024}"

for tool in wrk curl nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vorex_http_bench_server vorex_http_bench_client vorex_http_bench_idle_client >/dev/null

work="$(mktemp -d /dev/shm/vorex-http-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/logs"
printf 'ok' >"$work/www/hello"
head -c 1073741824 /dev/zero >"$work/1g"
ln "$work/1g" "$work/www/1g"
chmod -R a+rX "$work"

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile $((idle + 1000));
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections $((idle + 1000)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$pn;
    root $work/www;
    location = /discard { client_max_body_size 0; return 204; }
    location / { }
  }
}
CONF

"$build/bench/http/vorex_http_bench_server" "127.0.0.1:$pv" >"$work/logs/vorex.log" 2>&1 &
pids+=($!)
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
pid_vorex=${pids[0]}
pid_nginx=${pids[1]}

for port in "$pv" "$pn"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/hello" && break
    sleep 0.1
  done
done

rps() {  # url [connections] -> requests per second; wrk's report stays in $work/wrk.out
  wrk --latency -t"$threads" -c"${2:-$conns}" -d"$duration" "$1" >"$work/wrk.out"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}
pct() {  # percentile label (50%, 99%) -> wrk's latency of the last run
  awk -v p="$1" '$1 == p { print $2 }' "$work/wrk.out"
}
tree_kib() {  # pid -> resident KiB of the process and its children
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
tree_threads() {  # pid -> threads of the process and its children
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^Threads:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
idle_cost() {  # port pid -> "KiB-growth threads-after" with $idle idle connections held
  local before after threads cpid
  before=$(tree_kib "$2")
  "$build/bench/http/vorex_http_bench_idle_client" "127.0.0.1:$1" "$idle" 120 >"$work/idle.out" &
  cpid=$!
  for _ in $(seq 1200); do
    grep -q '^ready' "$work/idle.out" 2>/dev/null && break
    kill -0 "$cpid" 2>/dev/null || { echo "run.sh: idle client failed" >&2; exit 1; }
    sleep 0.1
  done
  sleep 2  # let the last answers' connections settle into their wait
  after=$(tree_kib "$2")
  threads=$(tree_threads "$2")
  kill "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  sleep 1
  echo "$((after - before)) $threads"
}
upload() {  # url -> bytes per second
  curl -s -o /dev/null -w '%{speed_upload} %{size_upload}' -T "$work/1g" "$1" | awk '$2 != 1073741824 { print "run.sh: upload cut short" > "/dev/stderr"; exit 1 } { print $1 }'
}
download() {  # url -> bytes per second
  curl -s -o /dev/null -w '%{speed_download}' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mibs() { awk -v a="$1" 'BEGIN { printf "%.0f MiB/s", a / 1048576 }'; }

echo "machine: $(nproc) cores; wrk -t$threads -c$conns -d$duration"
read -r v_idle v_thr <<<"$(idle_cost "$pv" "$pid_vorex")"
read -r n_idle n_thr <<<"$(idle_cost "$pn" "$pid_nginx")"
printf 'idle x%-6s vorex %7s KiB (%4s B/conn, %3s threads)   nginx %7s KiB (%4s B/conn, %3s processes+threads)   ratio %s (goal <= 4096 B/conn)\n' \
  "$idle" "$v_idle" "$((v_idle * 1024 / idle))" "$v_thr" "$n_idle" "$((n_idle * 1024 / idle))" "$n_thr" "$(ratio "$v_idle" "$n_idle")"

v_rps=$(rps "http://127.0.0.1:$pv/hello")
v_p50=$(pct 50%); v_p99=$(pct 99%)
n_rps=$(rps "http://127.0.0.1:$pn/hello")
n_p50=$(pct 50%); n_p99=$(pct 99%)
printf 'requests/s   vorex %10.0f   nginx %10.0f   ratio %s (goal >= 0.70)\n' "$v_rps" "$n_rps" "$(ratio "$v_rps" "$n_rps")"
printf 'latency      vorex p50 %s p99 %s   nginx p50 %s p99 %s\n' "$v_p50" "$v_p99" "$n_p50" "$n_p99"
v_rps=$(rps "http://127.0.0.1:$pv/hello" "$many")
v_p99=$(pct 99%)
n_rps=$(rps "http://127.0.0.1:$pn/hello" "$many")
n_p99=$(pct 99%)
printf 'req/s x%-5s vorex %10.0f   nginx %10.0f   ratio %s (goal >= 0.70); p99 vorex %s nginx %s\n' "$many" "$v_rps" "$n_rps" "$(ratio "$v_rps" "$n_rps")" "$v_p99" "$n_p99"

v_put=$(upload "http://127.0.0.1:$pv/discard")
n_put=$(upload "http://127.0.0.1:$pn/discard")
printf 'PUT 1 GiB    vorex %12s nginx %12s ratio %s (goal >= 0.80)\n' "$(mibs "$v_put")" "$(mibs "$n_put")" "$(ratio "$v_put" "$n_put")"

v_get=$(download "http://127.0.0.1:$pv/1g")
n_get=$(download "http://127.0.0.1:$pn/1g")
printf 'GET 1 GiB    vorex %12s nginx %12s ratio %s (goal >= 0.80)\n' "$(mibs "$v_get")" "$(mibs "$n_get")" "$(ratio "$v_get" "$n_get")"

c_get=$("$build/bench/http/vorex_http_bench_client" get "http://127.0.0.1:$pv/1g")
printf 'client GET   vorex %12s curl  %12s ratio %s (goal >= 0.80)\n' "$(mibs "$c_get")" "$(mibs "$v_get")" "$(ratio "$c_get" "$v_get")"

c_rtt=$("$build/bench/http/vorex_http_bench_client" rtt "http://127.0.0.1:$pv/hello" 20000)
# wrk's mean time per request on its one connection (1 / requests per second),
# the same measure as the client's: wrk's "Latency" mean on a loaded machine is
# skewed by a few preempted requests far beyond the rate it reports.
w_rtt=$(wrk -t1 -c1 -d"$duration" "http://127.0.0.1:$pv/hello" | awk '/^Requests\/sec:/ { printf "%.1f", 1e6 / $2 }')
printf 'small call   vorex %9s us  wrk   %9s us  ratio %s (goal <= 1.50)\n' "$c_rtt" "$w_rtt" "$(ratio "$c_rtt" "$w_rtt")"
