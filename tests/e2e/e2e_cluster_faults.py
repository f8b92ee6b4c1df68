#!/usr/bin/env python3
"""Faults of a loopback cluster: four vorex processes on 127.0.0.1 with two
drives each (one set of 4+4 over 8 drives).

- An overwrite cut short after it set the previous object aside, as a crash
  of the node running it leaves the drives (the name free on every drive, the
  previous object in the temporary area of each): every surviving node reads
  the previous object back while that node is still down, and after its
  restart too; a delete of such a name is never undone by a restart.
- kill -9 of the node running a CompleteMultipartUpload and an overwrite PUT
  in flight: after its restart every key reads back as its old or its new
  version through every node, never as missing.
"""

import argparse
import hashlib
import os
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_clients as e2e  # noqa: E402  (the shared server and client helpers)

BUCKET = "faults"
# Seconds for a key to read back once its nodes are up. The locks a killed
# node held live on in the other nodes' tables until their lock maintenance
# asks the restarted node about them, two to three minutes after the grant.
READ_TIMEOUT = 420


def s3(node, read_timeout=60):
    import boto3
    from botocore.config import Config
    return boto3.client(
        "s3", endpoint_url=node.endpoint, aws_access_key_id=e2e.ACCESS_KEY,
        aws_secret_access_key=e2e.SECRET_KEY, region_name=e2e.REGION,
        config=Config(s3={"addressing_style": "path"}, connect_timeout=10, read_timeout=read_timeout,
                      retries={"total_max_attempts": 1}))


def error_code(err):
    return ((getattr(err, "response", None) or {}).get("Error") or {}).get("Code", "")


class Cluster:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.ports = [e2e.free_port() for _ in range(4)]
        self.endpoints = [f"http://127.0.0.1:{p}{work}/node{n}/drive{d}"
                          for n, p in enumerate(self.ports) for d in range(2)]
        self.nodes = [None] * 4

    def drives(self):
        return [os.path.join(self.work, f"node{n}", f"drive{d}") for n in range(4) for d in range(2)]

    def start(self, n):
        self.nodes[n] = e2e.Server(self.binary, self.endpoints, self.work, port=self.ports[n])

    def wait(self, numbers):
        for n in numbers:
            self.nodes[n].wait_ready()
        # The liveness answer comes before the drives are formatted: wait
        # until every node lists buckets.
        deadline = time.time() + e2e.START_TIMEOUT
        for n in numbers:
            while True:
                try:
                    s3(self.nodes[n], 10).list_buckets()
                    break
                except Exception:
                    e2e.check(time.time() < deadline, f"{self.nodes[n].addr} never served a listing")
                    time.sleep(0.5)

    def kill(self, n):
        if self.nodes[n]:
            self.nodes[n].kill()

    def kill_all(self):
        for n in range(4):
            self.kill(n)

    def output(self):
        return "\n".join(f"---- node {n.addr} ----\n{n.output()}" for n in self.nodes if n)


def read_back(node, key, versions, deadline):
    """The key's bytes through the node, which must be one of `versions`;
    errors other than a missing key are retried until the deadline."""
    while True:
        try:
            body = s3(node).get_object(Bucket=BUCKET, Key=key)["Body"].read()
            e2e.check(body in versions, f"{key} through {node.addr} reads as {len(body)} bytes of neither version")
            return body
        except e2e.Failure:
            raise
        except Exception as err:
            e2e.check(error_code(err) != "NoSuchKey", f"{key} through {node.addr} is missing: {err}")
            e2e.check(time.time() < deadline, f"{key} through {node.addr} never read back: {err}")
            time.sleep(1)


def set_aside_on_drives(cluster, key):
    """The drives as a crash between an overwrite's set-aside and its commit
    leaves them: the object moved into the temporary area under its name's key."""
    digest = hashlib.sha256(f"{BUCKET}/{key}".encode()).hexdigest()
    entry = str(uuid.uuid4())
    for drive in cluster.drives():
        src = os.path.join(drive, BUCKET, key)
        dst = os.path.join(drive, ".vorex.sys", "tmp", "set-aside", digest, entry, BUCKET, key)
        e2e.check(os.path.isdir(src), f"{src} is not there")
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        os.rename(src, dst)


def interrupted_overwrite(cluster):
    for n in range(4):
        cluster.start(n)
    cluster.wait(range(4))
    c = s3(cluster.nodes[0])
    c.create_bucket(Bucket=BUCKET)
    old = {k: os.urandom(300 * 1024 + i) for i, k in enumerate(["dir1/sub/k099", "kept", "deleted"])}
    for k, body in old.items():
        c.put_object(Bucket=BUCKET, Key=k, Body=body)
    cluster.kill_all()
    for k in old:
        set_aside_on_drives(cluster, k)

    # The node that ran the overwrites stays down.
    for n in range(3):
        cluster.start(n)
    cluster.wait(range(3))
    deadline = time.time() + READ_TIMEOUT
    for n in range(3):
        read_back(cluster.nodes[n], "dir1/sub/k099", [old["dir1/sub/k099"]], deadline)
    # Three nodes just started: a lock or quorum the start-up keeps busy may
    # answer SlowDown, which clients retry; only the delete's outcome counts.
    while True:
        try:
            s3(cluster.nodes[1]).delete_object(Bucket=BUCKET, Key="deleted")
            break
        except Exception as err:
            e2e.check(error_code(err) == "SlowDown", f"deleting through {cluster.nodes[1].addr}: {err}")
            e2e.check(time.time() < deadline, f"the delete kept answering SlowDown: {err}")
            time.sleep(1)

    cluster.start(3)
    cluster.wait([3])
    for n in range(4):
        read_back(cluster.nodes[n], "kept", [old["kept"]], deadline)
        read_back(cluster.nodes[n], "dir1/sub/k099", [old["dir1/sub/k099"]], deadline)

    # A restart of every node brings nothing deleted back.
    cluster.kill_all()
    for n in range(4):
        cluster.start(n)
    cluster.wait(range(4))
    for n in range(4):
        try:
            s3(cluster.nodes[n]).get_object(Bucket=BUCKET, Key="deleted")["Body"].read()
            raise e2e.Failure(f"the deleted key came back through {cluster.nodes[n].addr}")
        except e2e.Failure:
            raise
        except Exception as err:
            e2e.check(error_code(err) == "NoSuchKey", f"the deleted key through node {n}: {err}")
    listed = [o["Key"] for o in s3(cluster.nodes[2]).list_objects_v2(Bucket=BUCKET).get("Contents", [])]
    e2e.check("deleted" not in listed, f"the deleted key is listed: {listed}")
    cluster.kill_all()


def killed_in_flight(cluster):
    for n in range(4):
        cluster.start(n)
    cluster.wait(range(4))
    c = s3(cluster.nodes[0])
    try:
        c.create_bucket(Bucket=BUCKET)
    except Exception as err:
        e2e.check(error_code(err) in ("BucketAlreadyOwnedByYou", "BucketAlreadyExists"), str(err))
    rounds = [0.0, 0.05, 0.2]
    versions = {}
    for r, delay in enumerate(rounds):
        mp_key, put_key = f"mp{r}", f"put{r}"
        old_mp, old_put = os.urandom(200 * 1024), os.urandom(200 * 1024)
        c.put_object(Bucket=BUCKET, Key=mp_key, Body=old_mp)
        c.put_object(Bucket=BUCKET, Key=put_key, Body=old_put)
        writer = s3(cluster.nodes[3], 30)
        parts = [os.urandom(5 * e2e.MIB), os.urandom(1024)]
        up = writer.create_multipart_upload(Bucket=BUCKET, Key=mp_key)["UploadId"]
        done = []
        for i, p in enumerate(parts):
            etag = writer.upload_part(Bucket=BUCKET, Key=mp_key, UploadId=up, PartNumber=i + 1, Body=p)["ETag"]
            done.append({"ETag": etag, "PartNumber": i + 1})
        new_put = os.urandom(12 * e2e.MIB)
        versions[mp_key] = [old_mp, b"".join(parts)]
        versions[put_key] = [old_put, new_put]

        def complete():
            try:
                writer.complete_multipart_upload(Bucket=BUCKET, Key=mp_key, UploadId=up,
                                                 MultipartUpload={"Parts": done})
            except Exception:  # the node dies under it
                pass

        def overwrite():
            try:
                writer.put_object(Bucket=BUCKET, Key=put_key, Body=new_put)
            except Exception:
                pass

        threads = [threading.Thread(target=complete), threading.Thread(target=overwrite)]
        for t in threads:
            t.start()
        time.sleep(delay)
        cluster.kill(3)
        for t in threads:
            t.join()
        cluster.start(3)
        cluster.wait([3])
    deadline = time.time() + READ_TIMEOUT
    for n in range(4):
        for key, vs in versions.items():
            read_back(cluster.nodes[n], key, vs, deadline)
    cluster.kill_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    runner = e2e.Runner()
    binary = os.path.abspath(a.vorex)
    for name, fn in [("cluster faults: an overwrite cut short after its set-aside", interrupted_overwrite),
                     ("cluster faults: kill -9 of the node running a completion and an overwrite",
                      killed_in_flight)]:
        with tempfile.TemporaryDirectory(prefix="vorex-faults-e2e-") as work:
            cluster = Cluster(binary, work)
            try:
                runner.case(name, fn, cluster)
            finally:
                cluster.kill_all()
                if runner.failed:
                    print(cluster.output(), flush=True)
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
