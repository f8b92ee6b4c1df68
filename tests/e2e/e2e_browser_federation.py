#!/usr/bin/env python3
"""The browser's methods across a federation of two real `vorex` servers.

Two single-directory servers share one etcd under one domain and publish one
address. Both run in a network namespace of this test's own (it re-executes
itself under `unshare --net`), where the documentation address 192.0.2.10
sits on the namespace's loopback device: the servers listen and publish
there, so the address in the DNS records reaches the server that holds the
bucket and no traffic ever leaves the namespace.

A bucket made through the browser API of A is listed by B; B lists, empties,
sets the canned policy of and deletes it on A, with the requester's own
credentials.

  e2e_browser_federation.py --vorex PATH
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_browser_api import error, keys_of, login, put_objects, result  # noqa: E402
from e2e_clients import (ACCESS_KEY, SECRET_KEY, Clients, Failure, Runner, Server, anonymous_status,  # noqa: E402
                         check, kill_nodes, start_etcd)

ADDR = "192.0.2.10"
MARK = "VOREX_E2E_OWN_NETNS"


def enter_namespace():
    """Re-executes this script in a network namespace of its own (once)."""
    if os.environ.get(MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", f"{ADDR}/32", "dev", "lo"], check=True)
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("SKIP  federation through the browser API: needs root, unshare and ip", flush=True)
        return False
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env[MARK] = "1"
    os.execvpe("unshare", ["unshare", "--net", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    return False  # not reached


def case_federation(a, b, work):
    ta, tb = login(a, ACCESS_KEY, SECRET_KEY), login(b, ACCESS_KEY, SECRET_KEY)
    bucket = "fed-web"
    result(a, "Web.MakeBucket", {"bucketName": bucket}, ta)
    check(bucket in [x["name"] for x in result(b, "Web.ListBuckets", token=tb)["buckets"]], "B does not list it")
    check(not os.path.exists(os.path.join(work, "fedB", bucket)), "the bucket was made on B")
    check(error(b, "Web.MakeBucket", {"bucketName": bucket}, tb) ==
          (0, "Your previous request to create the named bucket succeeded and you already own it"),
          "a second MakeBucket through B")

    s3 = Clients(a, work).boto
    put_objects(s3, bucket, ["a.txt", "dir/b", "dir/c"])
    names = [o["name"] for o in result(b, "Web.ListObjects", {"bucketName": bucket}, tb)["objects"]]
    check(names == ["a.txt", "dir/"], f"listing through B: {names}")
    result(b, "Web.RemoveObject", {"bucketname": bucket, "objects": ["a.txt", "dir/c"]}, tb)
    check(keys_of(s3, bucket) == ["dir/b"], f"left on A: {keys_of(s3, bucket)}")

    result(b, "Web.SetBucketPolicy", {"bucketName": bucket, "prefix": "dir/", "policy": "readonly"}, tb)
    check(anonymous_status(a, f"/{bucket}/dir/b") == 200, "the canned policy set through B is not in force on A")
    check(result(b, "Web.GetBucketPolicy", {"bucketName": bucket, "prefix": "dir/"}, tb)["policy"] == "readonly",
          "GetBucketPolicy through B")
    check(result(b, "Web.ListAllBucketPolicies", {"bucketName": bucket}, tb)["policies"] ==
          [{"bucket": bucket, "prefix": "dir/", "policy": "readonly"}], "ListAllBucketPolicies through B")
    result(b, "Web.SetBucketPolicy", {"bucketName": bucket, "prefix": "dir/", "policy": "none"}, tb)
    check(anonymous_status(a, f"/{bucket}/dir/b") == 403, "the policy removed through B is still in force")

    code, msg = error(b, "Web.DeleteBucket", {"bucketName": bucket}, tb)
    check(code == 0 and "not empty" in msg, f"deleting a non-empty bucket through B: {msg}")
    s3.delete_object(Bucket=bucket, Key="dir/b")
    result(b, "Web.DeleteBucket", {"bucketName": bucket}, tb)
    check(bucket not in [x["name"] for x in s3.list_buckets()["Buckets"]], "the bucket is still on A")
    check(bucket not in [x["name"] for x in result(b, "Web.ListBuckets", token=tb)["buckets"]], "still published")
    check(error(b, "Web.ListObjects", {"bucketName": "nowhere"}, tb) ==
          (0, "The specified bucket nowhere does not exist."), "a bucket no cluster has")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    if not enter_namespace():
        return 0
    work = tempfile.mkdtemp(prefix="vorex-e2e-webfed-")
    runner = Runner()
    nodes = []
    etcd = None
    try:
        etcd, url = start_etcd(work)
        env = {"VOREX_DOMAIN": "vorex.test", "VOREX_PUBLIC_IPS": ADDR, "VOREX_ETCD_ENDPOINTS": url}
        for name in ("fedA", "fedB"):
            nodes.append(Server(a.vorex, [os.path.join(work, name)], work, env=env, host=ADDR))
        for n in nodes:
            n.wait_ready()
        runner.case("federation: the browser API of one server acts on the other's bucket",
                    case_federation, nodes[0], nodes[1], work)
    except Failure as e:
        runner.failed.append(f"set-up: {e}")
        print(f"FAIL  set-up: {e}", flush=True)
    finally:
        kill_nodes(nodes, runner)
        if etcd is not None:
            etcd.kill()
            etcd.wait()
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
