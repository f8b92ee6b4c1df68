#!/usr/bin/env python3
"""A distributed erasure cluster of four vorex processes with two drives each
(one set of 4+4 over 8 drives): storage, lock and peer REST between them.

awscli puts and gets objects through every node and sees the same listing from
each; with one node killed reads and writes still succeed, and once it is
restarted its start-up sweep heals the objects it missed back onto its drives;
with two nodes killed writes fail promptly with the quorum error and nothing
reported as written is lost. The nodes listen on loopback, one port each (the endpoint list tells
the nodes apart by host and port).
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_clients as e2e  # noqa: E402  (the shared server and client helpers)


HEAL_TIMEOUT = 60  # seconds from a node's readiness until its shards are back


def cluster(binary, work, runner):
    ip = "127.0.0.1"
    ports = [e2e.free_port() for _ in range(4)]
    endpoints = [f"http://{ip}:{p}{work}/node{n}/drive{d}" for n, p in enumerate(ports) for d in range(2)]
    nodes = [e2e.Server(binary, endpoints, work, host=ip, port=p) for p in ports]
    written = {}  # object name -> source file, for every write reported as done

    def shards_on(node, name):
        # 4+4 over 8 drives: every drive holds a shard and the metadata of every object.
        return all(os.path.isfile(os.path.join(work, f"node{node}", f"drive{d}", "cluster", name, f))
                   for d in range(2) for f in ("xl.json", "part.1"))

    def put_through(clients, name, size):
        src = os.path.join(work, f"src-{name}")
        e2e.write_random(src, size)
        clients.aws("s3", "cp", src, f"s3://cluster/{name}")
        written[name] = src

    def read_back(clients, label):
        for name, src in written.items():
            back = os.path.join(work, f"back-{label}-{name}")
            clients.aws("s3", "cp", f"s3://cluster/{name}", back)
            e2e.same_file(src, back)

    def wait_serving(clients):
        # The readiness probe answers before the drives are formatted: wait
        # until every node lists buckets.
        deadline = time.time() + e2e.START_TIMEOUT
        for c in clients:
            while c.aws("s3", "ls", expect_ok=False)[0] != 0:
                e2e.check(time.time() < deadline, f"{c.server.addr} never served a listing")
                time.sleep(0.5)

    try:
        def four_nodes():
            for n in nodes:
                n.wait_ready()
            clients = [e2e.Clients(n, work) for n in nodes]
            wait_serving(clients)
            clients[0].aws("s3", "mb", "s3://cluster")
            # A write through every node, each read back through the next one.
            for i, c in enumerate(clients):
                put_through(c, f"obj{i}", 1000 + i)
                put_through(c, f"big{i}", 6 * e2e.MIB + i)
            for i, c in enumerate(clients):
                read_back(clients[(i + 1) % 4], f"n{i}")
            listings = set()
            for c in clients:
                _, out, _ = c.aws("s3", "ls", "s3://cluster/")
                listings.add(tuple(sorted(line.split()[-1] for line in out.splitlines() if line.strip())))
            e2e.check(len(listings) == 1, f"the nodes list the bucket differently: {listings}")
            e2e.check(set(next(iter(listings))) == set(written), f"listing {listings} misses writes")

            # One node down: 6 of 8 drives answer, reads and writes go on.
            nodes[3].kill()
            put_through(clients[0], "after-one-down", 5000)
            put_through(clients[1], "big-after-one-down", 6 * e2e.MIB + 7)
            read_back(clients[1], "one-down")
            missed = [n for n in written if not shards_on(3, n)]
            e2e.check(missed, "the node that was down already holds every object")

            # Back again: the restarted node's start-up sweep heals what it missed.
            nodes[3] = e2e.Server(binary, endpoints, work, host=ip, port=ports[3])
            nodes[3].wait_ready()
            clients[3] = e2e.Clients(nodes[3], work)
            deadline = time.time() + HEAL_TIMEOUT
            while True:
                missing = [n for n in written if not shards_on(3, n)]
                if not missing:
                    break
                e2e.check(time.time() < deadline, f"after the restart no heal restored {missing} on {nodes[3].addr}")
                time.sleep(0.5)
            read_back(clients[3], "healed")

            # Two nodes down: 4 drives are a read quorum but no write quorum,
            # and 2 of 4 lock servers no write lock quorum.
            nodes[3].kill()
            nodes[2].kill()
            read_back(clients[0], "two-down")
            src = os.path.join(work, "src-refused")
            e2e.write_random(src, 2000)
            import boto3
            from botocore.config import Config
            refusing = boto3.client(
                "s3", endpoint_url=nodes[0].endpoint, aws_access_key_id=e2e.ACCESS_KEY,
                aws_secret_access_key=e2e.SECRET_KEY, region_name=e2e.REGION,
                config=Config(s3={"addressing_style": "path"}, connect_timeout=10, read_timeout=30,
                              retries={"total_max_attempts": 1}))
            started = time.time()
            try:
                with open(src, "rb") as f:
                    refusing.put_object(Bucket="cluster", Key="refused", Body=f.read())
                raise e2e.Failure("a write with two of four nodes down was reported as done")
            except e2e.Failure:
                raise
            except Exception as err:  # botocore's ClientError, or no answer at all
                code = ((getattr(err, "response", None) or {}).get("Error") or {}).get("Code", "")
                e2e.check(code == "SlowDown", f"the write with two nodes down got {code or 'no answer'}: {err}")
            print(f"      the refused write was answered in {time.time() - started:.1f} s", flush=True)
            read_back(clients[1], "after-refused")
        runner.case("peer cluster: four nodes of two drives", four_nodes)
    finally:
        for n in nodes:
            n.kill()
        if runner.failed:
            for n in nodes:
                print(f"---- node {n.addr} ----\n" + n.output(), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    runner = e2e.Runner()
    with tempfile.TemporaryDirectory(prefix="vorex-peer-e2e-") as work:
        cluster(os.path.abspath(a.vorex), work, runner)
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
