#!/usr/bin/env python3
"""Healing of what a drive or a node lost or missed, on the real binary.

- One node on four drives (2 data + 2 parity per object): a flipped byte in a
  shard, an unreadable xl.json and shard files moved in from another drive or
  another object are found by a read, which serves the right bytes and has the
  object rebuilt; a cut shard file and a wiped drive are rebuilt after a
  restart (the wiped drive gets a format and every object). Every object ends
  on all four drives with shards that decode to its bytes.
- Four nodes with two drives each (one set of 4+4): writes go on while one
  node is killed and started again; every object written before, during and
  after the restart window ends on all eight drives.

Every wait polls for the state on the drives with generous bounds: the CI
machine is loaded.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_clients as e2e  # noqa: E402
from e2e_cluster_faults import Cluster, s3  # noqa: E402

BUCKET = "heal"
DIGEST = 32
BLOCK = 10 * e2e.MIB  # erasure block size
HEAL_TIMEOUT = 420  # seconds for a heal to show on the drives


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def shard_bytes(raw, shard_size):
    """A streaming shard file without its block digests."""
    out = bytearray()
    at = 0
    while at < len(raw):
        out += raw[at + DIGEST:at + DIGEST + shard_size]
        at += DIGEST + shard_size
    return bytes(out)


def xl_json(drive, key):
    try:
        return json.loads(read(os.path.join(drive, BUCKET, key, "xl.json")))
    except (OSError, ValueError):
        return None


class Copies:
    """What every drive holds of the objects when they are whole: the shard
    bytes of each drive's part.1 (digests left out, since a rebuilt file has
    a new shard key) and its shard index."""

    def __init__(self, drives, keys):
        self.drives = drives
        self.want = {}
        for key in keys:
            for d in drives:
                self.want[(d, key)] = self.copy(d, key)
                e2e.check(self.want[(d, key)] is not None, f"{key} is not whole on {d} after its put")

    def copy(self, drive, key):
        meta = xl_json(drive, key)
        if not meta:
            return None
        erasure = meta["erasure"]
        shard = -(-erasure["blockSize"] // erasure["data"])
        try:
            raw = read(os.path.join(drive, BUCKET, key, "part.1"))
        except OSError:
            return None
        # The file must be as long as its copy says: a cut file is not whole.
        size = meta["stat"]["size"]
        shard_len = (size // BLOCK) * shard + -(-(size % BLOCK) // erasure["data"])
        if len(raw) != shard_len + DIGEST * -(-shard_len // shard):
            return None
        return erasure["index"], shard_bytes(raw, shard)

    def missing(self):
        return [(d, k) for (d, k), want in self.want.items() if self.copy(d, k) != want]

    def wait_whole(self, what, timeout=HEAL_TIMEOUT):
        deadline = time.time() + timeout
        while True:
            left = self.missing()
            if not left:
                return
            e2e.check(time.time() < deadline, f"{what}: not rebuilt in {timeout} s: {left}")
            time.sleep(1)


def wait_listing(server):
    deadline = time.time() + e2e.START_TIMEOUT
    while True:
        try:
            s3(server, 10).list_buckets()
            return
        except Exception:
            e2e.check(time.time() < deadline, f"{server.addr} never served a listing")
            time.sleep(0.5)


def drive_of_shard(drives, key, index):
    for d in drives:
        meta = xl_json(d, key)
        if meta and meta["erasure"]["index"] == index:
            return d
    raise e2e.Failure(f"no drive holds shard {index} of {key}")


def get_ok(server, key, body):
    got = s3(server).get_object(Bucket=BUCKET, Key=key)["Body"].read()
    e2e.check(got == body, f"{key} read back as {len(got)} bytes that are not its own")


class Node:
    """One node on four drives with the test's objects, and what each drive
    holds of them when whole."""

    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.drives = [os.path.join(work, f"drive{i}") for i in range(4)]
        self.server = None
        self.start()
        c = s3(self.server)
        c.create_bucket(Bucket=BUCKET)
        self.bodies = {k: os.urandom(n) for k, n in [("flip", 3 * e2e.MIB + 5), ("meta", 700 * 1024),
                                                      ("swapped", e2e.MIB + 1), ("copied", 2 * e2e.MIB),
                                                      ("cut", 1500 * 1024), ("large", 12 * e2e.MIB + 7),
                                                      ("dir/small", 1000)]}
        for k, b in self.bodies.items():
            c.put_object(Bucket=BUCKET, Key=k, Body=b)
        c.put_object(Bucket=BUCKET, Key="donor", Body=os.urandom(2 * e2e.MIB))
        self.copies = Copies(self.drives, list(self.bodies))

    def start(self):
        self.server = e2e.Server(self.binary, self.drives, self.work)
        self.server.wait_ready()
        wait_listing(self.server)

    def restart(self):
        self.server.stop()
        self.start()

    def part(self, key, shard):
        return os.path.join(drive_of_shard(self.drives, key, shard), BUCKET, key, "part.1")

    def all_served(self):
        for k, body in self.bodies.items():
            get_ok(self.server, k, body)


def read_found_damage(node):
    """A flipped byte in a shard and an xl.json that does not decode, on the
    drive a read uses first (shard 1): the read serves the object and has it
    rebuilt."""
    p = node.part("flip", 1)
    raw = bytearray(read(p))
    raw[DIGEST + 1000] ^= 0x40
    write(p, bytes(raw))
    write(os.path.join(drive_of_shard(node.drives, "meta", 1), BUCKET, "meta", "xl.json"), b'{"version":"1.0.1",')
    for k in ["flip", "meta"]:
        get_ok(node.server, k, node.bodies[k])
    node.copies.wait_whole("damage found by reads")
    node.all_served()


def moved_shards(node):
    """Shards 1 and 2 of one object trade places, and shard 1 of another is
    replaced by shard 1 of a third object: never served, found and rebuilt."""
    pa, pb = node.part("swapped", 1), node.part("swapped", 2)
    ra, rb = read(pa), read(pb)
    write(pa, rb)
    write(pb, ra)
    shutil.copyfile(node.part("donor", 1), node.part("copied", 1))
    for k in ["swapped", "copied"]:
        get_ok(node.server, k, node.bodies[k])
    node.copies.wait_whole("shard files moved in from elsewhere")
    node.all_served()


def restart_found_damage(node):
    """A cut parity shard (no read needs it) and a wiped drive, done while the
    node is down: the restart rebuilds both, and the wiped drive is formatted
    and counts online at the next start."""
    node.server.stop()
    with open(node.part("cut", 4), "r+b") as f:
        f.truncate(DIGEST + 1000)
    wiped = drive_of_shard(node.drives, "large", 3)
    for entry in os.listdir(wiped):
        p = os.path.join(wiped, entry)
        shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
    node.start()
    node.copies.wait_whole("cut shard and wiped drive after a restart")
    e2e.check(os.path.exists(os.path.join(wiped, ".vorex.sys", "format.json")), "the wiped drive has no format")
    node.all_served()

    node.restart()
    deadline = time.time() + 60
    while " 4 Online, 0 Offline" not in node.server.output():
        e2e.check(time.time() < deadline and " 1 Offline" not in node.server.output(),
                  "a drive is offline after the heal")
        time.sleep(0.5)
    node.all_served()
    e2e.check(not node.copies.missing(), f"objects lost copies over a restart: {node.copies.missing()}")


def damaged_node(binary, work, damage):
    node = None
    try:
        node = Node(binary, work)
        damage(node)
    except Exception:
        if node and node.server:
            print(node.server.output(), flush=True)
        raise
    finally:
        if node and node.server:
            node.server.kill()


def restart_under_load(binary, work):
    cluster = Cluster(binary, work)
    try:
        for n in range(4):
            cluster.start(n)
        cluster.wait(range(4))
        s3(cluster.nodes[0]).create_bucket(Bucket=BUCKET)

        written = {}
        lock = threading.Lock()
        stop = threading.Event()

        def writer(node, prefix):
            c = s3(cluster.nodes[node], 30)
            i = 0
            while not stop.is_set():
                key = f"{prefix}/{i:05d}"
                body = os.urandom(64 * 1024 + i)
                try:
                    c.put_object(Bucket=BUCKET, Key=key, Body=body)
                    with lock:
                        written[key] = body
                except Exception:  # the quorum may be short for a moment
                    pass
                i += 1
                time.sleep(0.05)

        threads = [threading.Thread(target=writer, args=(n, f"w{n}")) for n in (0, 1)]
        for t in threads:
            t.start()

        def count():
            with lock:
                return len(written)

        def wait_more(k, what):
            target = count() + k
            deadline = time.time() + 120
            while count() < target:
                e2e.check(time.time() < deadline, f"no writes succeed {what}")
                time.sleep(0.2)

        wait_more(10, "before the restart")
        cluster.kill(3)
        wait_more(20, "while a node is down")
        cluster.start(3)
        # The restart window: writes go on while the node starts and the
        # others have not reconnected to it yet.
        cluster.wait([3])
        wait_more(40, "after the restart")
        stop.set()
        for t in threads:
            t.join()
        e2e.check(count() >= 70, f"only {count()} writes succeeded")

        drives = cluster.drives()

        def missing():
            out = []
            for key in written:
                sizes = set()
                for d in drives:
                    meta = xl_json(d, key)
                    p = os.path.join(d, BUCKET, key, "part.1")
                    if not meta or not os.path.exists(p):
                        out.append((d, key))
                        continue
                    sizes.add((meta["stat"]["modTime"], os.path.getsize(p)))
                if len(sizes) > 1:
                    out.append(("differ", key))
            return out

        deadline = time.time() + HEAL_TIMEOUT
        while True:
            left = missing()
            if not left:
                break
            e2e.check(time.time() < deadline,
                      f"{len(left)} copies never healed onto their drives, e.g. {left[:5]}")
            time.sleep(2)
        for key, body in list(written.items())[::7]:
            got = s3(cluster.nodes[3]).get_object(Bucket=BUCKET, Key=key)["Body"].read()
            e2e.check(got == body, f"{key} reads back wrong through the restarted node")
    except Exception:
        print(cluster.output(), flush=True)
        raise
    finally:
        cluster.kill_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    runner = e2e.Runner()
    binary = os.path.abspath(a.vorex)
    cases = [("heal: a flipped shard byte and a damaged xl.json found by a read", damaged_node, read_found_damage),
             ("heal: shard files moved between drives or objects", damaged_node, moved_shards),
             ("heal: a cut shard and a wiped drive found at a restart", damaged_node, restart_found_damage),
             ("heal: writes in a node's restart window reach all its drives", restart_under_load, None)]
    for name, fn, arg in cases:
        with tempfile.TemporaryDirectory(prefix="vorex-heal-e2e-") as work:
            if arg:
                runner.case(name, fn, binary, work, arg)
            else:
                runner.case(name, fn, binary, work)
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
