#!/bin/sh
# Small PUTs and memory of a `vorex server` on 4 drives (one erasure set, 2+2),
# driven over HTTP by bench/object/ec_server_bench.cpp:
#   puts       4 KiB overwrites beside 4 KiB PUTs of new keys, alternating
#              rounds by the same 8 clients (goal: an overwrite costs at most
#              1.5x a new key's PUT);
#   multipart  a 1 GiB multipart upload, 16 MiB parts, 8 at a time, with the
#              server's peak resident size, then its resident size over a minute
#              of idling (goals: peak <= 512 MiB, under 256 MiB within a minute).
# Each mode gets a fresh server and fresh drives under DATA_DIR (a folder on a
# real disk: tmpfs syncs nothing). Usage: ec_server.sh [puts|multipart|all|syscalls];
# syscalls counts, with strace on the server, the syncs, removals, folders
# and renames of 100 sequential 4 KiB PUTs of new keys and of 100 overwrites.
# Environment: BUILD_DIR (build/rel), DATA_DIR (/var/tmp), NO_BUILD (set: use the built programs as they are), and the driver's
# ROUNDS, CLIENTS, PUTS, IDLE_SECONDS.
set -eu
BUILD_DIR=${BUILD_DIR:-build/rel}
mode=${1:-all}
[ -n "${NO_BUILD:-}" ] || cmake --build "$BUILD_DIR" --target vorex ec_server_bench > /dev/null
export VOREX_ACCESS_KEY=benchaccess VOREX_SECRET_KEY=bench-secret-key-1234
export VOREX_BENCH_ACCESS=$VOREX_ACCESS_KEY VOREX_BENCH_SECRET=$VOREX_SECRET_KEY

start() {
  work=$(mktemp -d "${DATA_DIR:-/var/tmp}/vorex-ec-bench.XXXXXX")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$BUILD_DIR/vorex" server --quiet --address "127.0.0.1:$port" "$work/d1" "$work/d2" "$work/d3" "$work/d4" \
    > "$work/server.log" 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
  for i in $(seq 200); do
    curl -sf "http://127.0.0.1:$port/vorex/health/ready" > /dev/null && break
    sleep 0.1
  done
  export VOREX_BENCH_ENDPOINT=127.0.0.1:$port VOREX_BENCH_PID=$pid
}
stop() {
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$work"
  trap - EXIT
}
run() {
  start
  "$BUILD_DIR/bench/ec_server_bench" "$1"
  stop
}
syscalls() {
  start
  for m in new over; do
    mkfifo "$work/go"
    "$BUILD_DIR/bench/ec_server_bench" $m 100 < "$work/go" > "$work/driver.out" &
    driver=$!
    exec 3> "$work/go"
    until grep -q ready "$work/driver.out"; do sleep 0.1; done
    strace -f -c ${STRACE_WALL:+-w} -e trace=${STRACE_CALLS:-fsync,fdatasync,unlink,unlinkat,rmdir,mkdir,mkdirat,rename,renameat,renameat2} \
      -p $pid -o "$work/strace.$m" 2> /dev/null &
    tracer=$!
    sleep 2
    echo >&3
    exec 3>&-
    wait $driver
    kill -INT $tracer; wait $tracer 2>/dev/null || true
    echo "== 100 PUTs of 4 KiB, $m"
    grep -E '^ *[0-9]' "$work/strace.$m" | awk '$NF != "total" {print "  " $NF ": " $4 " calls (" $4/100 " per PUT)"}'
    rm -f "$work/go"
  done
  stop
}

case $mode in
  puts|multipart) run "$mode" ;;
  syscalls) syscalls ;;
  all) run puts; run multipart ;;
  *) echo "usage: $0 [puts|multipart|all|syscalls]" >&2; exit 2 ;;
esac
