#!/usr/bin/env python3
"""The metrics route of the real `vorex` binary, checked with the real tools.

On one directory and on four (one removed while the server runs) the scrape
is checked by Debian's `promtool check metrics`, and its disk figures are
read; then Debian's `prometheus` is started on a free loopback port over a
temporary directory, scrapes the server every second, and its HTTP query
API must give `vorex_total_disks` back. The servers start without the
quiet flag, so their update check runs and, with nothing to reach, must not
keep them from serving.

  e2e_metrics.py --vorex PATH
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import Failure, Runner, Server, check, free_port  # noqa: E402

WAIT = 120  # seconds for anything that happens in the background


def scrape(server):
    with urllib.request.urlopen(server.endpoint + "/vorex/prometheus/metrics", timeout=30) as r:
        check(r.status == 200, f"scrape answered {r.status}")
        ctype = r.headers.get("Content-Type", "")
        check(ctype.startswith("text/plain; version=0.0.4"), f"scrape content type {ctype!r}")
        return r.read().decode()


def samples(text):
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, _, value = line.rpartition(" ")
        check(series not in out, f"series served twice: {series}")
        out[series] = float(value)
    return out


def version_value(s):
    vals = [v for k, v in s.items() if k.startswith("vorex_version_info{")]
    check(len(vals) == 1, f"one version series expected, got {len(vals)}")
    return vals[0]


def promtool_check(text, work):
    path = os.path.join(work, "scrape.txt")
    with open(path, "w") as f:
        f.write(text)
    with open(path, "rb") as f:
        p = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, timeout=60)
    check(p.returncode == 0, f"promtool check metrics failed ({p.returncode}):\n{p.stdout.decode()}{p.stderr.decode()}")


def wait_for_disks(server, total, offline):
    deadline = time.time() + WAIT
    last = None
    while time.time() < deadline:
        s = samples(scrape(server))
        last = (s.get("vorex_total_disks"), s.get("vorex_offline_disks"))
        if last == (total, offline):
            return s
        time.sleep(0.5)
    raise Failure(f"disks (total, offline) = {last}, want {(total, offline)}")


def case_one_directory(binary, work, state):
    server = Server(binary, [os.path.join(work, "fs")], work)
    state["fs"] = server
    server.wait_ready()
    text = scrape(server)
    promtool_check(text, work)
    s = samples(text)
    check(s.get("vorex_total_disks") == 1, f"vorex_total_disks {s.get('vorex_total_disks')}")
    check(s.get("vorex_offline_disks") == 0, f"vorex_offline_disks {s.get('vorex_offline_disks')}")
    for name in ("vorex_disk_storage_total_bytes", "vorex_disk_storage_available_bytes",
                 "vorex_network_sent_bytes_total", "vorex_network_received_bytes_total"):
        check(name in s, f"{name} missing")
    check('vorex_http_requests_duration_seconds_count{request_type="GET"}' in s, "no GET in the histogram")
    first = version_value(s)
    check(version_value(samples(scrape(server))) > first, "the version gauge did not grow")


def case_four_drives_one_removed(binary, work, state):
    dirs = [os.path.join(work, f"xl{i}") for i in range(4)]
    server = Server(binary, dirs, work)
    try:
        server.wait_ready()
        wait_for_disks(server, 4, 0)
        shutil.rmtree(dirs[2])
        s = wait_for_disks(server, 4, 1)
        text = scrape(server)
        promtool_check(text, work)
        check(s.get("vorex_disk_storage_total_bytes", 0) > 0, "no total bytes")
    finally:
        server.kill()


def case_prometheus_reads_it_back(binary, work, state):
    server = state.get("fs")
    if server is None:
        raise Failure("the one-directory server did not start")
    prom = shutil.which("prometheus")
    check(prom is not None, "prometheus is not installed: run scripts/install-deps")
    port = free_port()
    d = os.path.join(work, "prometheus")
    os.makedirs(d)
    cfg = os.path.join(d, "prometheus.yml")
    with open(cfg, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vorex
    metrics_path: /vorex/prometheus/metrics
    static_configs:
      - targets: ["{server.addr}"]
""")
    log = open(os.path.join(d, "prometheus.log"), "wb")
    p = subprocess.Popen([prom, f"--config.file={cfg}", f"--storage.tsdb.path={os.path.join(d, 'data')}",
                          f"--web.listen-address=127.0.0.1:{port}"],
                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.time() + WAIT
        last = None
        q = urllib.parse.urlencode({"query": "vorex_total_disks"})
        while time.time() < deadline:
            check(p.poll() is None, f"prometheus exited with {p.returncode}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{q}", timeout=10) as r:
                    last = json.loads(r.read())
                result = last.get("data", {}).get("result", [])
                if result:
                    check(result[0]["value"][1] == "1", f"vorex_total_disks read back as {result[0]['value']}")
                    check(result[0]["metric"].get("job") == "vorex", f"labels {result[0]['metric']}")
                    return
            except (OSError, ValueError):
                pass  # not up yet
            time.sleep(0.5)
        log.flush()
        with open(os.path.join(d, "prometheus.log"), "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        raise Failure(f"prometheus never returned vorex_total_disks; last answer {last}\n{tail}")
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    for tool in ("promtool", "prometheus"):
        if not shutil.which(tool):
            print(f"missing {tool}: run scripts/install-deps", flush=True)
            return 1
    work = tempfile.mkdtemp(prefix="vorex-e2e-metrics-")
    runner = Runner()
    state = {}
    try:
        runner.case("one directory: promtool accepts the scrape, 1 drive, 0 offline",
                    case_one_directory, a.vorex, work, state)
        runner.case("real prometheus scrapes the server and reads vorex_total_disks back",
                    case_prometheus_reads_it_back, a.vorex, work, state)
        runner.case("4 directories, one removed: 4 drives, 1 offline",
                    case_four_drives_one_removed, a.vorex, work, state)
    finally:
        if "fs" in state:
            if runner.failed:
                print("---- server output ----\n" + state["fs"].output(), flush=True)
            state["fs"].kill()
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
