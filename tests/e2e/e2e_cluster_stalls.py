#!/usr/bin/env python3
"""A node that dies or freezes must not stall the others: four vorex
processes on 127.0.0.1 with two drives each (one set of 4+4 over 8 drives).

- kill -9 of one node: every read through a surviving node answers the data
  of an acknowledged key within the bound, never "no such key", and writes
  go on.
- kill -9 of a node while it overwrites keys (it holds some of their object
  locks on every lock table): reads and writes of those keys through a
  surviving node answer within the bound (SlowDown while the dead node's
  grants stand), and once the stale-lock maintenance has dropped them every
  key is written and read again while the node is still down.
- SIGSTOP of one node (a hung machine: it accepts connections and answers
  nothing): writes and reads through the three others answer within the
  bound and succeed; after SIGCONT the node serves again.
- two nodes killed: every refused write is answered (SlowDown), none has its
  connection closed without an answer.

Every request is bounded by BOUND seconds: the system promises 10 s, and the
test allows 45 s, since a loaded machine (CI shares it with builds) stretches
every request; a stall still shows, as the client waits 120 s.
"""

import argparse
import os
import signal
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_clients as e2e  # noqa: E402  (the shared server and client helpers)
from e2e_cluster_faults import Cluster, error_code, s3  # noqa: E402  (the loopback cluster)

BUCKET = "stalls"
# A refusal must come as an answer well before the client's own wait; how
# soon depends on the machine's load (builds share it), not on the server.
BOUND = 45.0
# The client waits well beyond the bound, so that a stall is measured rather
# than cut short by the client.
CLIENT_WAIT = 120
# Dropping the grants of a dead node: its grant is first examined two to three
# minutes after it was made; generous for a loaded machine.
MAINTENANCE_WAIT = 360


def timed(what, fn):
    """Runs fn, checks that it returned (or raised) within BOUND, and returns
    (result, error)."""
    start = time.time()
    result, err = None, None
    try:
        result = fn()
    except e2e.Failure:
        raise
    except Exception as e:  # the caller judges the error
        err = e
    took = time.time() - start
    e2e.check(took <= BOUND, f"{what} took {took:.1f} s (bound {BOUND:.0f} s): {err}")
    return result, err


def start_cluster(cluster, keys):
    for n in range(4):
        cluster.start(n)
    cluster.wait(range(4))
    c = s3(cluster.nodes[0], CLIENT_WAIT)
    c.create_bucket(Bucket=BUCKET)
    for k, body in keys.items():
        c.put_object(Bucket=BUCKET, Key=k, Body=body)


def read_all(cluster, nodes, keys, label):
    for n in nodes:
        c = s3(cluster.nodes[n], CLIENT_WAIT)
        for k, body in keys.items():
            got, err = timed(f"{label}: GET {k} through node {n}",
                             lambda: c.get_object(Bucket=BUCKET, Key=k)["Body"].read())
            e2e.check(err is None, f"{label}: GET {k} through node {n}: {err}")
            e2e.check(got == body, f"{label}: {k} through node {n} reads {len(got)} bytes of other data")


def write_some(cluster, nodes, label, count=3, size=300 * 1024):
    written = {}
    for n in nodes:
        c = s3(cluster.nodes[n], CLIENT_WAIT)
        for i in range(count):
            key, body = f"{label}/n{n}-{i}", os.urandom(size + i)
            _, err = timed(f"{label}: PUT {key} through node {n}",
                           lambda: c.put_object(Bucket=BUCKET, Key=key, Body=body))
            e2e.check(err is None, f"{label}: PUT {key} through node {n}: {err}")
            written[key] = body
    return written


def sample_keys(prefix, count=4):
    keys = {f"{prefix}/small{i}": os.urandom(100 * 1024 + i) for i in range(count)}
    keys[f"{prefix}/large"] = os.urandom(12 * e2e.MIB)
    return keys


def killed_node(cluster):
    keys = sample_keys("acked")
    start_cluster(cluster, keys)
    cluster.kill(3)
    # The first requests after the kill meet the dead node's connections.
    for r in range(2):
        read_all(cluster, range(3), keys, f"kill round {r}")
        keys.update(write_some(cluster, range(3), f"kill{r}"))
    read_all(cluster, range(3), keys, "kill, after the writes")


def dead_lock_holder(cluster):
    """Writers through node 3 keep the object locks of their keys taken in
    turn; kill -9 leaves some of them granted on the surviving tables."""
    keys = {f"busy/k{i:02d}": os.urandom(4096 + i) for i in range(16)}
    start_cluster(cluster, keys)
    versions = {k: [v] for k, v in keys.items()}
    stop = threading.Event()
    lock = threading.Lock()
    stored = [0]

    def overwrite(key):
        c = s3(cluster.nodes[3], 30)
        while not stop.is_set():
            body = os.urandom(4096)
            with lock:
                versions[key].append(body)
            try:
                c.put_object(Bucket=BUCKET, Key=key, Body=body)
                with lock:
                    stored[0] += 1
            except Exception:  # the node dies under it
                return

    threads = [threading.Thread(target=overwrite, args=(k,)) for k in keys]
    for t in threads:
        t.start()
    deadline = time.time() + 60
    while stored[0] < 3 * len(keys) and time.time() < deadline:
        time.sleep(0.1)
    cluster.kill(3)
    stop.set()
    for t in threads:
        t.join()

    blocked = set()
    for i, key in enumerate(keys):
        reader = s3(cluster.nodes[i % 3], CLIENT_WAIT)
        got, err = timed(f"GET {key} after the kill", lambda: reader.get_object(Bucket=BUCKET, Key=key)["Body"].read())
        if err is not None:
            e2e.check(error_code(err) == "SlowDown", f"GET {key} after the kill: {err}")
            blocked.add(key)
        else:
            e2e.check(got in versions[key], f"{key} reads as no version written")
        writer = s3(cluster.nodes[(i + 1) % 3], CLIENT_WAIT)
        _, err = timed(f"PUT {key} after the kill",
                       lambda: writer.put_object(Bucket=BUCKET, Key=key, Body=b"rewritten " + key.encode()))
        if err is not None:
            e2e.check(error_code(err) == "SlowDown", f"PUT {key} after the kill: {err}")
            blocked.add(key)
    print(f"      {len(blocked)} of {len(keys)} keys locked by the killed node", flush=True)

    # The stale-lock maintenance drops the dead node's grants: every key
    # takes writes and reads again while the node is still down.
    deadline = time.time() + MAINTENANCE_WAIT
    for key in sorted(blocked):
        writer = s3(cluster.nodes[0], CLIENT_WAIT)
        while True:
            _, err = timed(f"PUT {key} once its grants are dropped",
                           lambda: writer.put_object(Bucket=BUCKET, Key=key, Body=b"rewritten " + key.encode()))
            if err is None:
                break
            e2e.check(error_code(err) == "SlowDown", f"PUT {key}: {err}")
            e2e.check(time.time() < deadline, f"the killed node's grants still block {key}: {err}")
            time.sleep(5)
    for i, key in enumerate(keys):
        got, err = timed(f"GET {key} at the end",
                         lambda: s3(cluster.nodes[i % 3], CLIENT_WAIT).get_object(Bucket=BUCKET, Key=key)["Body"].read())
        e2e.check(err is None and got == b"rewritten " + key.encode(), f"{key} at the end: {err}")


def frozen_node(cluster):
    keys = sample_keys("acked")
    start_cluster(cluster, keys)
    proc = cluster.nodes[3].proc
    proc.send_signal(signal.SIGSTOP)
    try:
        for r in range(2):
            keys.update(write_some(cluster, range(3), f"frozen{r}"))
            read_all(cluster, range(3), keys, f"frozen round {r}")
    finally:
        proc.send_signal(signal.SIGCONT)
    # Back: the node serves the keys written while it was frozen.
    deadline = time.time() + e2e.START_TIMEOUT
    while True:
        try:
            read_all(cluster, [3], keys, "after SIGCONT")
            break
        except e2e.Failure:
            if time.time() > deadline:
                raise
            time.sleep(1)


def two_nodes_down(cluster):
    start_cluster(cluster, {})
    cluster.kill(2)
    cluster.kill(3)
    body = os.urandom(12 * e2e.MIB)
    answered = []
    failures = []
    lock = threading.Lock()

    def writes(n):
        c = s3(cluster.nodes[n], CLIENT_WAIT)
        for i in range(6):
            start = time.time()
            try:
                c.put_object(Bucket=BUCKET, Key=f"refused/n{n}-{i}", Body=body)
                outcome = "stored"
            except Exception as err:  # judged below
                outcome = error_code(err) or f"no answer: {type(err).__name__}: {err}"
            with lock:
                answered.append((time.time() - start, outcome))

    threads = [threading.Thread(target=writes, args=(n,)) for n in (0, 1) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for took, outcome in answered:
        if outcome != "SlowDown" or took > BOUND:
            failures.append(f"{outcome} after {took:.1f} s")
    e2e.check(not failures, f"{len(failures)} of {len(answered)} refused writes: {failures[:5]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    ap.add_argument("--case", default="")
    a = ap.parse_args()
    runner = e2e.Runner()
    binary = os.path.abspath(a.vorex)
    cases = [("cluster stalls: a killed node", killed_node),
             ("cluster stalls: the locks of a killed node", dead_lock_holder),
             ("cluster stalls: a frozen node", frozen_node),
             ("cluster stalls: two nodes down, every refusal is an answer", two_nodes_down)]
    for name, fn in cases:
        if a.case and a.case not in name:
            continue
        with tempfile.TemporaryDirectory(prefix="vorex-stalls-e2e-") as work:
            cluster = Cluster(binary, work)
            try:
                runner.case(name, fn, cluster)
            finally:
                for n in cluster.nodes:
                    if n and n.proc.poll() is None:
                        n.proc.send_signal(signal.SIGCONT)
                cluster.kill_all()
                if runner.failed and runner.failed[-1] == name:
                    print(cluster.output()[-20000:], flush=True)
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
