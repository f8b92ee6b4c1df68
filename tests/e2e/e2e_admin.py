#!/usr/bin/env python3
"""The diagnostic admin routes of the real `vorex` binary, signed as admin
tools sign them (V4 in the header with a signed payload, the owner's keys).

One node over four drives: the server information is one entry with its
storage, the trace stream shows an S3 GET and no admin request, profiling
download without a start is refused and after a start gives a ZIP with one
profile. Four nodes of two drives each: four entries of server information,
a profile per node, trace records served by another node, the merged top
locks of every node, a restart of the whole cluster through the service
route after which every node serves again, and a killed node listed with its
error.
"""

import argparse
import hashlib
import http.client
import io
import json
import os
import queue
import socket
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_clients as e2e  # noqa: E402  (the shared server and client helpers)

ADMIN = "/vorex/admin/v1"


def signed_headers(server, method, path, query, body, key=e2e.ACCESS_KEY, secret=e2e.SECRET_KEY):
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    url = f"{server.endpoint}{path}" + (f"?{urllib.parse.urlencode(query)}" if query else "")
    req = AWSRequest(method=method, url=url, data=body,
                     headers={"X-Amz-Content-Sha256": hashlib.sha256(body).hexdigest()})
    SigV4Auth(Credentials(key, secret), "s3", e2e.REGION).add_auth(req)
    prepared = req.prepare()
    target = urllib.parse.urlsplit(prepared.url)
    headers = dict(prepared.headers.items())
    headers.setdefault("Host", server.addr)
    return (target.path + (f"?{target.query}" if target.query else "")), headers


def admin(server, method, route, query=None, body=b"", timeout=e2e.CLIENT_TIMEOUT):
    """(status, headers, body bytes) of one admin call."""
    target, headers = signed_headers(server, method, ADMIN + route, query, body)
    conn = http.client.HTTPConnection(server.addr.split(":")[0], server.port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def admin_json(server, method, route, query=None, body=b""):
    status, _, data = admin(server, method, route, query, body)
    e2e.check(status == 200, f"admin {method} {route} on {server.addr}: {status} {data[:300]!r}")
    return json.loads(data)


class Trace:
    """A trace stream whose records a reader task puts on a queue."""

    def __init__(self, server, all_records=False):
        query = {"all": "true"} if all_records else None
        target, headers = signed_headers(server, "GET", ADMIN + "/trace", query, b"")
        self.sock = socket.create_connection((server.addr.split(":")[0], server.port), timeout=e2e.CLIENT_TIMEOUT)
        head = f"GET {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        self.sock.sendall(head.encode())
        self.records = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        # The header comes with the first record; the body is chunked.
        try:
            f = self.sock.makefile("rb")
            resp = http.client.HTTPResponse(self.sock)
            resp.fp = f
            resp.begin()
            self.records.put(("status", resp.status, resp.getheader("Content-Type")))
            while True:
                line = resp.readline()
                if not line:
                    break
                if line.strip():
                    self.records.put(("record", json.loads(line)))
        except Exception as err:  # the stream ended or was closed
            self.records.put(("end", str(err)))
        self.records.put(("end", "closed"))

    def wait_for(self, pred, poke, what, timeout=60):
        """Runs `poke` every half second until a record satisfies `pred`; gives every record seen."""
        seen = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            poke()
            try:
                while True:
                    item = self.records.get(timeout=0.5)
                    if item[0] == "status":
                        e2e.check(item[1] == 200 and item[2] == "text/event-stream", f"trace answered {item}")
                    elif item[0] == "end":
                        raise e2e.Failure(f"the trace stream ended before {what}: {item[1]}")
                    else:
                        seen.append(item[1])
                        if pred(item[1]):
                            return seen
            except queue.Empty:
                pass
        raise e2e.Failure(f"no trace record of {what} in {timeout} s; saw {[r['request'].get('path') for r in seen]}")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def s3_get(server, path):
    status, _ = e2e.signed_request(e2e.Clients(server, server.work), "GET", path)
    return status


def zip_names(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [(i.filename, len(z.read(i))) for i in z.infolist()]


def check_profiling(node, peers, this_node):
    """Profiles of every node: the peers' in the fan-out's order, this node's last."""
    status, _, body = admin(node, "GET", "/profiling/download")
    e2e.check(status == 400 and json.loads(body)["Code"] == "XVorexAdminProfilerNotEnabled",
              f"download without a start: {status} {body[:200]!r}")
    started = admin_json(node, "POST", "/profiling/start", {"profilerType": "cpu"})
    names = [r["nodeName"] for r in started]
    e2e.check(sorted(names[:-1]) == sorted(peers) and names[-1] == this_node and all(r["success"] for r in started),
              f"profiling start: {started}")
    nodes_expected = names
    status, headers, body = admin(node, "GET", "/profiling/download")
    e2e.check(status == 200 and "Content-Type" not in headers, f"download: {status} {headers}")
    entries = zip_names(body)
    e2e.check([n for n, _ in entries] == [f"profiling-{a}.pprof" for a in nodes_expected]
              and all(s > 0 for _, s in entries),
              f"the archive holds {entries}, wanted one profile per node {nodes_expected}")


def single_node(binary, work, runner):
    dirs = [os.path.join(work, "single", f"d{i}") for i in range(4)]
    server = e2e.Server(binary, dirs, work)
    server.work = work
    try:
        server.wait_ready()
        c = e2e.Clients(server, work)
        c.aws("s3", "mb", "s3://mybucket")
        src = os.path.join(work, "cat.txt")
        e2e.write_random(src, 1000)
        c.aws("s3", "cp", src, "s3://mybucket/cat.txt")

        def info():
            entries = admin_json(server, "GET", "/info")
            e2e.check(len(entries) == 1 and entries[0]["error"] == "", f"one node's information: {entries}")
            storage = entries[0]["data"]["storage"]
            e2e.check(storage["Backend"]["Type"] == 2 and storage["Backend"]["OnlineDisks"] == 4
                      and storage["Total"] > 0, f"the storage of four drives: {storage}")
        runner.case("one node: server information", info)

        def trace():
            t = Trace(server)
            try:
                def poke():
                    admin(server, "GET", "/info")
                    s3_get(server, "/mybucket/cat.txt")
                seen = t.wait_for(lambda r: r["request"].get("path") == "/mybucket/cat.txt"
                                  and r["request"]["method"] == "GET", poke, "the S3 GET")
                admin_paths = [r["request"]["path"] for r in seen if r["request"].get("path", "").startswith("/vorex")]
                e2e.check(not admin_paths, f"a trace without all showed {admin_paths}")
            finally:
                t.close()
        runner.case("one node: trace stream", trace)
        runner.case("one node: profiling", check_profiling, server, [], f"127.0.0.1:{server.port}")

        def no_top_locks():
            status, _, body = admin(server, "GET", "/top/locks")
            e2e.check(status == 405 and json.loads(body)["Code"] == "MethodNotAllowed", f"top locks: {status} {body!r}")
        runner.case("one node: no top locks outside distributed mode", no_top_locks)
    finally:
        server.kill()
        if runner.failed:
            print(server.output(), flush=True)


def cluster(binary, work, runner):
    ip = "127.0.0.1"
    ports = [e2e.free_port() for _ in range(4)]
    endpoints = [f"http://{ip}:{p}{work}/node{n}/drive{d}" for n, p in enumerate(ports) for d in range(2)]
    nodes = [e2e.Server(binary, endpoints, work, host=ip, port=p) for p in ports]
    addrs = [f"{ip}:{p}" for p in ports]
    for n in nodes:
        n.work = work

    def wait_serving():
        deadline = time.time() + e2e.START_TIMEOUT * 2
        for n in nodes:
            c = e2e.Clients(n, work)
            while c.aws("s3", "ls", expect_ok=False)[0] != 0:
                e2e.check(time.time() < deadline, f"{n.addr} never served a listing")
                time.sleep(0.5)

    try:
        for n in nodes:
            n.wait_ready()
        wait_serving()
        c0 = e2e.Clients(nodes[0], work)
        c0.aws("s3", "mb", "s3://cluster")
        small = os.path.join(work, "small")
        e2e.write_random(small, 2000)
        c0.aws("s3", "cp", small, "s3://cluster/small")
        big = os.path.join(work, "big")
        e2e.write_random(big, 48 * e2e.MIB)
        c0.aws("s3", "cp", big, "s3://cluster/big")

        def info():
            entries = admin_json(nodes[0], "GET", "/info")
            e2e.check(sorted(e["addr"] for e in entries) == sorted(addrs), f"four nodes' information: {entries}")
            e2e.check(entries[-1]["addr"] == addrs[0], "this node's entry comes last")
            e2e.check(all(e["error"] == "" for e in entries), f"errors: {[e['error'] for e in entries]}")
        runner.case("cluster: server information", info)

        def trace():
            t = Trace(nodes[0])
            try:
                # Served by another node: the record comes over the peer stream.
                seen = t.wait_for(lambda r: r["request"].get("path") == "/cluster/small",
                                  lambda: s3_get(nodes[2], "/cluster/small"), "a GET served by another node")
                # Node names carry no port: on loopback every node is 127.0.0.1.
                e2e.check(all(r["nodename"] == ip for r in seen), f"node names: {[r['nodename'] for r in seen]}")
                e2e.check(not [r for r in seen if r["request"].get("path", "").startswith("/vorex")],
                          "internal routes in a trace without all")
            finally:
                t.close()
        runner.case("cluster: trace stream over the peers", trace)
        runner.case("cluster: profiling on every node", check_profiling, nodes[0], addrs[1:], addrs[0])

        def top_locks():
            # Every node answers the merged report; no request of this test
            # holds a lock between its calls (a PUT locks only its commit, a
            # GET only until its files are open), so none is listed.
            for n in nodes:
                entries = admin_json(n, "GET", "/top/locks")
                e2e.check(isinstance(entries, list) and len(entries) <= 10, f"top locks on {n.addr}: {entries}")
        runner.case("cluster: top locks from every node", top_locks)

        def restart():
            pids = [n.proc.pid for n in nodes]
            # A CPU profile running on every node must not end the restarted images.
            started = admin_json(nodes[0], "POST", "/profiling/start", {"profilerType": "cpu"})
            e2e.check(all(r["success"] for r in started), f"profiling start: {started}")
            status, headers, body = admin(nodes[0], "POST", "/service", body=b'{"action":"restart"}')
            e2e.check(status == 200 and body == b"", f"restart: {status} {body!r}")
            deadline = time.time() + e2e.START_TIMEOUT * 2
            for n in nodes:
                while "Restarting on service signal" not in n.output():
                    e2e.check(time.time() < deadline, f"{n.addr} did not restart")
                    time.sleep(0.5)
            e2e.check([n.proc.pid for n in nodes] == pids and all(n.proc.poll() is None for n in nodes),
                      "the restart re-executes each process in place")
            for n in nodes:
                n.wait_ready()
            wait_serving()
            back = os.path.join(work, "small-back")
            e2e.Clients(nodes[3], work).aws("s3", "cp", "s3://cluster/small", back)
            e2e.same_file(small, back)
            uptimes = [e["data"]["server"]["uptime"] for e in admin_json(nodes[1], "GET", "/info")]
            e2e.check(all(u < 120 * 10**9 for u in uptimes), f"uptimes after the restart: {uptimes}")
        runner.case("cluster: restart through the service route", restart)

        def offline():
            nodes[3].kill()
            entries = admin_json(nodes[0], "GET", "/info")
            e2e.check(len(entries) == 4, f"four entries with one node down: {entries}")
            down = [e for e in entries if e["error"]]
            e2e.check(len(down) == 1 and down[0]["addr"] == addrs[3], f"the killed node: {down}")
            e2e.check(down[0]["data"]["storage"]["Total"] == 0, "a down node's data holds zero values")
        runner.case("cluster: a killed node is listed with its error", offline)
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
    with tempfile.TemporaryDirectory(prefix="vorex-admin-e2e-") as work:
        single_node(os.path.abspath(a.vorex), work, runner)
        cluster(os.path.abspath(a.vorex), work, runner)
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
