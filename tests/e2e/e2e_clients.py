#!/usr/bin/env python3
"""End-to-end checks of the real `vorex` binary with the clients users run.

Each suite starts the server on a free loopback port over temporary
directories, drives it with awscli, s3cmd, rclone and boto3 (path-style
addressing, region us-east-1) and stops it again. Every client call has a
time-out; the server is killed on every way out.

  e2e_clients.py --vorex PATH --suite fs|xl4|dist|lifecycle|current

The suite "current" drives the clients people install today (the newest
awscli and boto3 of this machine's pyenv Pythons, the JavaScript SDK v3 from
npm, installed by the suite from tests/e2e/js/package-lock.json) over HTTP
and HTTPS.
"""

import argparse
import filecmp
import glob
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

ACCESS_KEY = "e2eaccesskey"
SECRET_KEY = "e2e-secret-key-0123"
REGION = "us-east-1"
CLIENT_TIMEOUT = 180
START_TIMEOUT = 60
MIB = 1024 * 1024


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MIB)
            f.write(os.urandom(n))
            left -= n


def same_file(a, b):
    if not filecmp.cmp(a, b, shallow=False):
        raise Failure(f"{a} and {b} differ")


def check(cond, what):
    if not cond:
        raise Failure(what)


class Server:
    """One running vorex process."""

    def __init__(self, binary, dirs, work, env=None, stdout=None, host="127.0.0.1", port=None):
        self.binary = binary
        self.dirs = dirs
        self.port = port or free_port()
        self.addr = f"{host}:{self.port}"
        self.endpoint = f"http://{self.addr}"
        self.log_path = os.path.join(work, f"server-{self.port}.log")
        full_env = dict(os.environ)
        full_env.update({"VOREX_ACCESS_KEY": ACCESS_KEY, "VOREX_SECRET_KEY": SECRET_KEY,
                         "HOME": work})
        full_env.update(env or {})
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "server", "--address", self.addr] + dirs,
            stdout=stdout if stdout is not None else self.log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, env=full_env)

    def wait_ready(self):
        # Liveness, not readiness: it answers 200 only once the object layer
        # is published (a distributed node waits for its peers before that).
        deadline = time.time() + START_TIMEOUT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"server exited early with {self.proc.returncode}:\n{self.output()}")
            try:
                with urllib.request.urlopen(self.endpoint + "/vorex/health/live", timeout=2) as r:
                    if r.status == 200:
                        return
            except Exception:  # not answering yet
                pass
            time.sleep(0.2)
        raise Failure(f"server did not get ready in {START_TIMEOUT} s:\n{self.output()}")

    def output(self):
        if not self.log.closed:
            self.log.flush()
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure(f"server did not stop in {timeout} s on signal {sig}")
        self.log.close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log.closed:
            self.log.close()


class Clients:
    """The four clients, configured for one server."""

    def __init__(self, server, work):
        self.server = server
        self.work = work
        cfg = os.path.join(work, "aws-config")
        with open(cfg, "w") as f:
            f.write(f"[default]\nregion = {REGION}\ns3 =\n  addressing_style = path\n")
        creds = os.path.join(work, "aws-credentials")
        with open(creds, "w") as f:
            f.write(f"[default]\naws_access_key_id = {ACCESS_KEY}\naws_secret_access_key = {SECRET_KEY}\n")
        self.s3cfg = os.path.join(work, "s3cfg")
        with open(self.s3cfg, "w") as f:
            f.write("[default]\n"
                    f"access_key = {ACCESS_KEY}\nsecret_key = {SECRET_KEY}\n"
                    f"host_base = {server.addr}\nhost_bucket = {server.addr}\n"
                    f"bucket_location = {REGION}\nuse_https = False\nsignature_v2 = False\n"
                    "check_ssl_certificate = False\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        self.env.update({
            "AWS_CONFIG_FILE": cfg, "AWS_SHARED_CREDENTIALS_FILE": creds, "AWS_PAGER": "",
            "AWS_EC2_METADATA_DISABLED": "true", "HOME": work,
            "RCLONE_CONFIG": os.path.join(work, "rclone.conf"),
            "RCLONE_CONFIG_VX_TYPE": "s3", "RCLONE_CONFIG_VX_PROVIDER": "Other",
            "RCLONE_CONFIG_VX_ENDPOINT": server.endpoint,
            "RCLONE_CONFIG_VX_ACCESS_KEY_ID": ACCESS_KEY,
            "RCLONE_CONFIG_VX_SECRET_ACCESS_KEY": SECRET_KEY,
            "RCLONE_CONFIG_VX_REGION": REGION, "RCLONE_CONFIG_VX_FORCE_PATH_STYLE": "true",
        })
        self._boto = None

    def run(self, args, expect_ok=True):
        try:
            p = subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=CLIENT_TIMEOUT, cwd=self.work)
        except subprocess.TimeoutExpired:
            raise Failure(f"time-out after {CLIENT_TIMEOUT} s: {' '.join(args)}")
        out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        if expect_ok and p.returncode != 0:
            raise Failure(f"{' '.join(args)} exited {p.returncode}\nstdout: {out}\nstderr: {err}")
        return p.returncode, out, err

    def aws(self, *args, expect_ok=True):
        return self.run(["/usr/bin/aws", "--endpoint-url", self.server.endpoint, "--no-cli-pager"] + list(args),
                        expect_ok=expect_ok)

    def s3cmd(self, *args, expect_ok=True):
        return self.run(["s3cmd", "-c", self.s3cfg, "--no-progress"] + list(args), expect_ok=expect_ok)

    def rclone(self, *args, expect_ok=True):
        return self.run(["rclone", "--retries", "1", "--low-level-retries", "2", "--contimeout", "10s",
                         "--timeout", "120s"] + list(args), expect_ok=expect_ok)

    @property
    def boto(self):
        if self._boto is None:
            import boto3
            from botocore.config import Config
            self._boto = boto3.client(
                "s3", endpoint_url=self.server.endpoint, aws_access_key_id=ACCESS_KEY,
                aws_secret_access_key=SECRET_KEY, region_name=REGION,
                config=Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                              connect_timeout=10, read_timeout=CLIENT_TIMEOUT,
                              retries={"max_attempts": 1}))
        return self._boto


# ---- cases over a running server ------------------------------------------------------


def case_buckets(c, work, state):
    c.aws("s3", "mb", "s3://aws-bucket")
    c.s3cmd("mb", "s3://s3cmd-bucket")
    c.rclone("mkdir", "vx:rclone-bucket")
    c.boto.create_bucket(Bucket="boto-bucket")
    names = {b["Name"] for b in c.boto.list_buckets()["Buckets"]}
    check({"aws-bucket", "s3cmd-bucket", "rclone-bucket", "boto-bucket"} <= names, f"bucket list {names}")
    _, out, _ = c.aws("s3", "ls")
    check("aws-bucket" in out and "boto-bucket" in out, f"aws s3 ls: {out}")
    _, out, _ = c.s3cmd("ls")
    check("s3://s3cmd-bucket" in out, f"s3cmd ls: {out}")
    _, out, _ = c.rclone("lsd", "vx:")
    check("rclone-bucket" in out, f"rclone lsd: {out}")
    rc, _, err = c.aws("s3", "mb", "s3://aws-bucket", expect_ok=False)
    check(rc != 0 and "BucketAlreadyOwnedByYou" in err, f"second mb: {rc} {err}")


def case_objects(c, work, state):
    sizes = {"zero": 0, "one": 1, "five-plus-one": 5 * MIB + 1, "forty": 40 * MIB}
    for name, size in sizes.items():
        src = os.path.join(work, f"src-{name}")
        write_random(src, size)
        state.setdefault("objects", {})[("aws-bucket", name)] = src
        c.aws("s3", "cp", src, f"s3://aws-bucket/{name}")
        back = os.path.join(work, f"back-{name}")
        c.aws("s3", "cp", f"s3://aws-bucket/{name}", back)
        same_file(src, back)
        head = c.boto.head_object(Bucket="aws-bucket", Key=name)
        check(head["ContentLength"] == size, f"{name}: length {head['ContentLength']} != {size}")
    # The 40 MiB copy went up in parts: its ETag says so.
    etag = c.boto.head_object(Bucket="aws-bucket", Key="forty")["ETag"]
    check(re.search(r"-\d+\"?$", etag), f"40 MiB object not multipart: ETag {etag}")
    for name in ("one", "five-plus-one"):
        src = state["objects"][("aws-bucket", name)]
        c.s3cmd("put", src, f"s3://s3cmd-bucket/{name}")
        back = os.path.join(work, f"s3cmd-back-{name}")
        c.s3cmd("get", "--force", f"s3://s3cmd-bucket/{name}", back)
        same_file(src, back)
        state["objects"][("s3cmd-bucket", name)] = src
    src = state["objects"][("aws-bucket", "five-plus-one")]
    c.rclone("copyto", src, "vx:rclone-bucket/five-plus-one")
    back = os.path.join(work, "rclone-back")
    c.rclone("copyto", "vx:rclone-bucket/five-plus-one", back)
    same_file(src, back)
    state["objects"][("rclone-bucket", "five-plus-one")] = src


def case_ranges(c, work, state):
    src = state["objects"][("aws-bucket", "five-plus-one")]
    with open(src, "rb") as f:
        data = f.read()
    for rng, want in (("bytes=0-9", data[0:10]), ("bytes=-5", data[-5:]),
                      ("bytes=5242870-", data[5242870:]), ("bytes=1048576-2097151", data[MIB:2 * MIB])):
        got = c.boto.get_object(Bucket="aws-bucket", Key="five-plus-one", Range=rng)
        body = got["Body"].read()
        check(got["ResponseMetadata"]["HTTPStatusCode"] == 206, f"{rng}: status not 206")
        check(body == want, f"{rng}: {len(body)} bytes differ from the {len(want)} expected")
    out = os.path.join(work, "range-out")
    c.aws("s3api", "get-object", "--bucket", "aws-bucket", "--key", "five-plus-one", "--range", "bytes=100-199",
          out)
    with open(out, "rb") as f:
        check(f.read() == data[100:200], "aws s3api get-object --range")
    try:
        c.boto.get_object(Bucket="aws-bucket", Key="five-plus-one", Range="bytes=99999999-")
        raise Failure("unsatisfiable range answered")
    except c.boto.exceptions.ClientError as e:
        check(e.response["Error"]["Code"] == "InvalidRange", f"unsatisfiable range: {e}")


def case_listings(c, work, state):
    for key in ("list/a/1", "list/a/2", "list/a/b/3", "list/c", "list/d/4"):
        c.boto.put_object(Bucket="boto-bucket", Key=key, Body=key.encode())
    r = c.boto.list_objects_v2(Bucket="boto-bucket", Prefix="list/", Delimiter="/")
    keys = [o["Key"] for o in r.get("Contents", [])]
    prefixes = [p["Prefix"] for p in r.get("CommonPrefixes", [])]
    check(keys == ["list/c"], f"keys {keys}")
    check(prefixes == ["list/a/", "list/d/"], f"prefixes {prefixes}")
    r = c.boto.list_objects(Bucket="boto-bucket", Prefix="list/a/", Delimiter="/")
    check([o["Key"] for o in r.get("Contents", [])] == ["list/a/1", "list/a/2"], f"v1 listing {r.get('Contents')}")
    check([p["Prefix"] for p in r.get("CommonPrefixes", [])] == ["list/a/b/"], "v1 prefixes")
    r = c.boto.list_objects_v2(Bucket="boto-bucket", Prefix="list/", MaxKeys=2)
    check(r["IsTruncated"] and r["KeyCount"] == 2, f"truncated page {r.get('KeyCount')}")
    r2 = c.boto.list_objects_v2(Bucket="boto-bucket", Prefix="list/", ContinuationToken=r["NextContinuationToken"])
    check(len(r2.get("Contents", [])) == 3, f"second page {r2.get('Contents')}")
    _, out, _ = c.aws("s3", "ls", "s3://boto-bucket/list/")
    check("PRE a/" in out and "PRE d/" in out and " c\n" in out, f"aws s3 ls: {out}")
    _, out, _ = c.aws("s3", "ls", "--recursive", "s3://boto-bucket/list/")
    check(out.count("\n") == 5, f"aws s3 ls --recursive: {out}")
    _, out, _ = c.s3cmd("ls", "s3://boto-bucket/list/")
    check("DIR" in out and "s3://boto-bucket/list/c" in out, f"s3cmd ls: {out}")
    _, out, _ = c.rclone("lsf", "vx:boto-bucket/list")
    check(sorted(out.split()) == ["a/", "c", "d/"], f"rclone lsf: {out}")


def case_copy(c, work, state):
    src = state["objects"][("aws-bucket", "five-plus-one")]
    c.aws("s3", "cp", "s3://aws-bucket/five-plus-one", "s3://boto-bucket/copied")
    c.boto.copy_object(Bucket="boto-bucket", Key="copied-2", CopySource={"Bucket": "aws-bucket", "Key": "one"})
    for key, want in (("copied", src), ("copied-2", state["objects"][("aws-bucket", "one")])):
        back = os.path.join(work, f"copy-back-{key}")
        c.boto.download_file("boto-bucket", key, back)
        same_file(want, back)
    state["objects"][("boto-bucket", "copied")] = src
    # A multipart copy of the 40 MiB object (boto's managed copy uses part copies).
    from boto3.s3.transfer import TransferConfig
    c.boto.copy({"Bucket": "aws-bucket", "Key": "forty"}, "boto-bucket", "copied-forty",
                Config=TransferConfig(multipart_threshold=8 * MIB, multipart_chunksize=8 * MIB))
    back = os.path.join(work, "copy-back-forty")
    c.boto.download_file("boto-bucket", "copied-forty", back)
    same_file(state["objects"][("aws-bucket", "forty")], back)
    state["objects"][("boto-bucket", "copied-forty")] = state["objects"][("aws-bucket", "forty")]


def case_presigned(c, work, state):
    url = c.boto.generate_presigned_url("get_object", Params={"Bucket": "aws-bucket", "Key": "five-plus-one"},
                                        ExpiresIn=300)
    with urllib.request.urlopen(url, timeout=60) as r:
        body = r.read()
    with open(state["objects"][("aws-bucket", "five-plus-one")], "rb") as f:
        check(body == f.read(), "presigned GET body differs")
    bad = url.replace("X-Amz-Signature=", "X-Amz-Signature=0")
    try:
        urllib.request.urlopen(bad, timeout=60)
        raise Failure("tampered presigned URL answered")
    except urllib.error.HTTPError as e:
        check(e.code == 403, f"tampered presigned URL: {e.code}")


def case_presigned_post(c, work, state):
    """A browser form made by boto3's generate_presigned_post, sent by curl -F."""
    src = os.path.join(work, "form-upload.bin")
    write_random(src, 70000)

    def send(post, file_path, *extra):
        args = ["curl", "-s", "-o", "/dev/stderr", "-w", "%{http_code} %{redirect_url}", "--max-time", "60"]
        for k, v in post["fields"].items():
            args += ["-F", f"{k}={v}"]
        args += list(extra) + ["-F", f"file=@{file_path}", post["url"]]
        p = subprocess.run(args, capture_output=True, timeout=CLIENT_TIMEOUT)
        code, _, redirect = p.stdout.decode().partition(" ")
        return int(code or 0), redirect, p.stderr.decode(errors="replace")

    post = c.boto.generate_presigned_post(
        "aws-bucket", "forms/${filename}",
        Conditions=[["starts-with", "$key", "forms/"], ["content-length-range", 1, 100000]], ExpiresIn=300)
    code, _, body = send(post, src)
    check(code == 204, f"presigned post: {code} {body}")
    back = os.path.join(work, "form-back.bin")
    c.aws("s3", "cp", "s3://aws-bucket/forms/form-upload.bin", back)
    same_file(src, back)

    post201 = c.boto.generate_presigned_post("aws-bucket", "forms/created", ExpiresIn=300,
                                             Fields={"success_action_status": "201"},
                                             Conditions=[{"success_action_status": "201"}])
    code, _, body = send(post201, src)
    check(code == 201 and "<PostResponse>" in body and "<Key>forms/created</Key>" in body, f"201: {code} {body}")

    redirect = "http://app.example/done"
    post303 = c.boto.generate_presigned_post("aws-bucket", "forms/redirected", ExpiresIn=300,
                                             Fields={"success_action_redirect": redirect},
                                             Conditions=[{"success_action_redirect": redirect}])
    code, location, body = send(post303, src)
    check(code == 303 and location.startswith(redirect + "?bucket=aws-bucket&etag=") and
          "key=forms%2Fredirected" in location, f"303: {code} {location} {body}")

    big = os.path.join(work, "form-big.bin")
    write_random(big, 100001)
    code, _, body = send(post, big)
    check(code == 400 and "EntityTooLarge" in body, f"over the range: {code} {body}")
    outside = c.boto.generate_presigned_post("aws-bucket", "other/x", ExpiresIn=300,
                                             Conditions=[["starts-with", "$key", "forms/"]])
    code, _, body = send(outside, src)
    check(code == 403 and "Policy Condition failed" in body, f"key outside the policy: {code} {body}")
    expired = c.boto.generate_presigned_post("aws-bucket", "forms/late", ExpiresIn=-10)
    code, _, body = send(expired, src)
    check(code == 403 and "Invalid according to Policy: Policy expired" in body, f"expired: {code} {body}")


def case_rclone_sync(c, work, state):
    tree = os.path.join(work, "tree")
    for rel, size in (("a.txt", 10), ("sub/b.bin", 70000), ("sub/deeper/c.bin", 1 * MIB + 3), ("empty", 0)):
        p = os.path.join(tree, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        write_random(p, size)
    c.rclone("sync", tree, "vx:rclone-bucket/tree")
    back = os.path.join(work, "tree-back")
    c.rclone("sync", "vx:rclone-bucket/tree", back)
    cmp = filecmp.dircmp(tree, back)

    def same(d):
        _, mismatch, errors = filecmp.cmpfiles(d.left, d.right, d.common_files, shallow=False)
        if d.left_only or d.right_only or mismatch or errors:
            raise Failure(f"rclone sync differs in {d.left}: {d.left_only} {d.right_only} {mismatch} {errors}")
        for sub in d.subdirs.values():
            same(sub)

    same(cmp)
    for root, _, files in os.walk(tree):
        for name in files:
            p = os.path.join(root, name)
            state["objects"][("rclone-bucket", "tree/" + os.path.relpath(p, tree))] = p


def case_sse_s3(c, work, state):
    src = state["objects"][("aws-bucket", "five-plus-one")]
    rc, _, err = c.aws("s3", "cp", "--sse", "AES256", src, "s3://aws-bucket/sse-s3", expect_ok=False)
    if rc != 0 and "NotImplemented" in err:
        raise Skip("the server answers NotImplemented to SSE-S3 (object encryption not built yet)")
    check(rc == 0, f"SSE-S3 put: {err}")
    back = os.path.join(work, "sse-s3-back")
    c.aws("s3", "cp", "s3://aws-bucket/sse-s3", back)
    same_file(src, back)
    head = c.boto.head_object(Bucket="aws-bucket", Key="sse-s3")
    check(head.get("ServerSideEncryption") == "AES256", f"SSE-S3 head: {head.get('ServerSideEncryption')}")


def case_delete(c, work, state):
    c.aws("s3", "rm", "s3://aws-bucket/one")
    rc, _, err = c.aws("s3api", "head-object", "--bucket", "aws-bucket", "--key", "one", expect_ok=False)
    check(rc != 0 and ("404" in err or "Not Found" in err), f"deleted object still there: {err}")
    state["objects"].pop(("aws-bucket", "one"), None)
    c.s3cmd("del", "s3://s3cmd-bucket/one")
    state["objects"].pop(("s3cmd-bucket", "one"), None)
    _, out, _ = c.aws("s3", "rm", "--recursive", "s3://boto-bucket/list/")
    check(out.count("delete:") == 5, f"recursive delete: {out}")
    r = c.boto.list_objects_v2(Bucket="boto-bucket", Prefix="list/")
    check(r["KeyCount"] == 0, f"left after recursive delete: {r.get('Contents')}")
    r = c.boto.delete_objects(Bucket="boto-bucket", Delete={"Objects": [{"Key": "copied-2"}, {"Key": "never"}]})
    check(len(r.get("Deleted", [])) == 2 and not r.get("Errors"), f"multi-delete {r}")
    state["objects"].pop(("boto-bucket", "copied-2"), None)
    c.boto.create_bucket(Bucket="doomed")
    c.boto.put_object(Bucket="doomed", Key="x", Body=b"x")
    rc, _, err = c.aws("s3", "rb", "s3://doomed", expect_ok=False)
    check(rc != 0 and "BucketNotEmpty" in err, f"rb of a full bucket: {err}")
    c.aws("s3", "rb", "--force", "s3://doomed")
    names = {b["Name"] for b in c.boto.list_buckets()["Buckets"]}
    check("doomed" not in names, "bucket still listed after rb --force")


def read_every_object(c, work, state, label):
    for i, ((bucket, key), src) in enumerate(sorted(state["objects"].items())):
        back = os.path.join(work, f"{label}-{i}")
        c.boto.download_file(bucket, key, back)
        same_file(src, back)


def signed_request(c, method, path, query="", body=b"", headers=None):
    """One V4-signed request outside any client's model of S3: (status, body)."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    url = c.server.endpoint + path + (f"?{query}" if query else "")
    req = AWSRequest(method=method, url=url, data=body, headers=dict(headers or {}))
    S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3", REGION).add_auth(req)
    r = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None, method=method,
                               headers=dict(req.headers.items()))
    try:
        with urllib.request.urlopen(r, timeout=CLIENT_TIMEOUT) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


# Every sub-resource of the protocol (those this server keeps and those it
# does not).
S3_SUB_RESOURCES = [
    "accelerate", "acl", "analytics", "attributes", "cors", "delete", "encryption", "events",
    "intelligent-tiering", "inventory", "legal-hold", "lifecycle", "location", "logging", "metrics",
    "notification", "object-lock", "ownershipControls", "partNumber=1", "policy", "policyStatus",
    "publicAccessBlock", "replication", "requestPayment", "restore", "retention", "select", "tagging",
    "torrent", "uploadId=00000000-0000-0000-0000-000000000001", "uploads", "versioning", "versions", "website",
]


def case_subresource_probe(c, work, state):
    # An empty bucket (a DELETE that fell through would remove it) and an
    # object (a PUT that fell through would replace its data).
    c.boto.create_bucket(Bucket="probe-empty")
    c.boto.create_bucket(Bucket="probe-data")
    c.boto.put_object(Bucket="probe-data", Key="k", Body=b"original bytes")
    etag = c.boto.head_object(Bucket="probe-data", Key="k")["ETag"]
    answers = {}
    for sub in S3_SUB_RESOURCES:
        for method in ("PUT", "GET", "DELETE"):
            for path in ("/probe-empty", "/probe-data/k"):
                status, _ = signed_request(c, method, path, sub, body=b"<Probe/>" if method == "PUT" else b"")
                answers[(method, path, sub)] = status
    names = {b["Name"] for b in c.boto.list_buckets()["Buckets"]}
    check({"probe-empty", "probe-data"} <= names, f"a probe removed a bucket: {sorted(names)}")
    got = c.boto.get_object(Bucket="probe-data", Key="k")
    check(got["Body"].read() == b"original bytes" and got["ETag"] == etag, "a probe changed the object")
    keys = [o["Key"] for o in c.boto.list_objects_v2(Bucket="probe-data").get("Contents", [])]
    check(keys == ["k"], f"a probe left objects behind: {keys}")
    # The ones no route keeps are refused as such, not served by another route.
    for sub in ("retention", "legal-hold", "encryption", "publicAccessBlock", "ownershipControls", "policyStatus"):
        for method in ("PUT", "GET", "DELETE"):
            for path in ("/probe-empty", "/probe-data/k"):
                check(answers[(method, path, sub)] == 501, f"{method} {path}?{sub}: {answers[(method, path, sub)]}")
    for b in ("probe-empty", "probe-data"):
        c.aws("s3", "rb", "--force", f"s3://{b}")


def case_conformance(c, work, state):
    from botocore.exceptions import ClientError

    def code_of(fn, **kw):
        try:
            fn(**kw)
        except ClientError as e:
            return e.response["Error"]["Code"], e.response["ResponseMetadata"]["HTTPStatusCode"]
        return None, 200

    b = c.boto
    b.create_bucket(Bucket="conform")
    for k in ("a.b.c", "a.d", "e"):
        b.put_object(Bucket="conform", Key=k, Body=b"x")
    # Any text is a delimiter.
    r = b.list_objects_v2(Bucket="conform", Delimiter=".")
    check([p["Prefix"] for p in r.get("CommonPrefixes", [])] == ["a."], f"delimiter '.': {r}")
    check([o["Key"] for o in r.get("Contents", [])] == ["e"], f"delimiter '.': {r}")
    # A part named twice is out of order; a copy range past the source cannot be satisfied.
    part = b"p" * (5 * MIB)
    up = b.create_multipart_upload(Bucket="conform", Key="mp")["UploadId"]
    e1 = b.upload_part(Bucket="conform", Key="mp", UploadId=up, PartNumber=1, Body=part)["ETag"]
    got = code_of(b.complete_multipart_upload, Bucket="conform", Key="mp", UploadId=up,
                  MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 1, "ETag": e1}]})
    check(got == ("InvalidPartOrder", 400), f"part named twice: {got}")
    got = code_of(b.upload_part_copy, Bucket="conform", Key="mp", UploadId=up, PartNumber=2,
                  CopySource={"Bucket": "conform", "Key": "e"}, CopySourceRange="bytes=0-21")
    check(got[0] == "InvalidRange" and got[1] in (400, 416), f"copy range past the source: {got}")
    b.complete_multipart_upload(Bucket="conform", Key="mp", UploadId=up,
                                MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}]})
    check(b.head_object(Bucket="conform", Key="mp")["ContentLength"] == 5 * MIB, "completed object")
    # The bucket's uploads are listed whatever the prefix.
    ids = {k: b.create_multipart_upload(Bucket="conform", Key=k)["UploadId"] for k in ("up/x", "up/y", "other")}
    for prefix, want in (("", {"up/x", "up/y", "other"}), ("up/", {"up/x", "up/y"})):
        got = {(u["Key"], u["UploadId"]) for u in b.list_multipart_uploads(Bucket="conform", Prefix=prefix).get("Uploads", [])}
        check(got == {(k, ids[k]) for k in want}, f"uploads under {prefix!r}: {got}")
    r = b.list_multipart_uploads(Bucket="conform", Delimiter="/")
    check([p["Prefix"] for p in r.get("CommonPrefixes", [])] == ["up/"], f"uploads with a delimiter: {r}")
    for k, i in ids.items():
        b.abort_multipart_upload(Bucket="conform", Key=k, UploadId=i)
    # A bucket that is gone is gone for everybody.
    b.create_bucket(Bucket="conform-gone")
    b.delete_bucket(Bucket="conform-gone")
    try:
        urllib.request.urlopen(c.server.endpoint + "/conform-gone/x", timeout=CLIENT_TIMEOUT)
        raise Failure("anonymous GET of a deleted bucket answered 200")
    except urllib.error.HTTPError as e:
        body = e.read().decode(errors="replace")
        check(e.code == 404 and "<Code>NoSuchBucket</Code>" in body, f"anonymous GET of a deleted bucket: {e.code} {body}")
    c.aws("s3", "rb", "--force", "s3://conform")


CASES = [
    ("make and list buckets", case_buckets),
    ("put and get 0 B, 1 B, 5 MiB+1, 40 MiB", case_objects),
    ("ranges", case_ranges),
    ("listings with prefix and delimiter", case_listings),
    ("copy", case_copy),
    ("presigned GET", case_presigned),
    ("presigned POST form (boto3, curl -F)", case_presigned_post),
    ("rclone sync up and back", case_rclone_sync),
    ("SSE-S3 with a master key", case_sse_s3),
    ("delete and recursive delete", case_delete),
    ("delimiters, part lists, copy ranges and deleted buckets answer as S3 does", case_conformance),
    ("every sub-resource on PUT, GET and DELETE leaves buckets and objects as they were", case_subresource_probe),
    ("read every object back", lambda c, w, s: read_every_object(c, w, s, "all")),
]


class Runner:
    def __init__(self):
        self.failed = []
        self.skipped = []

    def case(self, name, fn, *args):
        start = time.time()
        try:
            fn(*args)
            print(f"ok    {name} ({time.time() - start:.1f} s)", flush=True)
        except Skip as e:
            self.skipped.append(name)
            print(f"SKIP  {name}: {e}", flush=True)
        except Exception as e:  # a failed case must not stop the others
            self.failed.append(name)
            print(f"FAIL  {name}: {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()


def master_key_env():
    return {"VOREX_SSE_MASTER_KEY": "e2e-key:" + "6d" * 32}


def suite_backend(binary, work, runner, drives):
    dirs = [os.path.join(work, f"drive{i}") for i in range(drives)]
    server = Server(binary, dirs, work, env=master_key_env())
    try:
        server.wait_ready()
        clients = Clients(server, work)
        state = {"objects": {}}
        for name, fn in CASES:
            runner.case(name, fn, clients, work, state)
        if drives == 4:
            # One drive gone under the running server: every object still reads.
            def one_drive_gone():
                shutil.rmtree(dirs[2])
                read_every_object(clients, work, state, "degraded")
            runner.case("one of 4 directories removed: every object still reads", one_drive_gone)
        rc = server.stop(signal.SIGTERM)
        out = server.output()
        if rc != 0 or "Exiting on signal: TERMINATED" not in out:
            runner.failed.append("stop")
            print(f"FAIL  stop: exit {rc}\n{out}", flush=True)
        left = [f for d in dirs if os.path.isdir(d) for f in tmp_files(d)]
        if left:
            runner.failed.append("temporary files")
            print(f"FAIL  temporary files left after the stop: {left[:10]}", flush=True)
    finally:
        server.kill()
        if runner.failed:
            print("---- server output ----\n" + server.output(), flush=True)


# ---- start-up, banner and stop -----------------------------------------------------------


def run_binary(binary, args, env=None, timeout=60):
    full_env = dict(os.environ)
    full_env.update(env or {})
    p = subprocess.run([binary] + args, capture_output=True, timeout=timeout, env=full_env,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def case_no_argument(binary, work):
    rc, out = run_binary(binary, ["server"], env={"HOME": work})
    check(rc == 1, f"exit {rc}")
    check("USAGE:" in out and "DIR1 [DIR2..]" in out and "EXAMPLES:" in out, f"help not printed:\n{out}")
    # Beside the help, a line that says what is missing.
    check("No directory given" in out, f"nothing says a directory is missing:\n{out}")
    rc, out2 = run_binary(binary, ["server", "help", os.path.join(work, "h1")], env={"HOME": work})
    check(rc == 1 and "USAGE:" in out2, f"'help' with endpoints: exit {rc}:\n{out2}")


def case_bad_endpoints(binary, work):
    rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{free_port()}",
                                  os.path.join(work, "e1"), os.path.join(work, "e2")], env={"HOME": work})
    check(rc == 1 and "Invalid command line arguments" in out, f"exit {rc}:\n{out}")
    rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{free_port()}"],
                         env={"HOME": work, "VOREX_ENDPOINTS": ""})
    check(rc == 1 and "Invalid command line arguments" in out, f"empty VOREX_ENDPOINTS: exit {rc}:\n{out}")
    many = [os.path.join(work, f"m{i}") for i in range(33)]
    rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{free_port()}"] + many, env={"HOME": work})
    check(rc == 1 and "Unable to validate passed endpoints" in out and "(33)" in out, f"33 arguments: exit {rc}:\n{out}")
    rc, out = run_binary(binary, ["server", "--address", "127.0.0.1:0x10", os.path.join(work, "e1")],
                         env={"HOME": work})
    check(rc == 1 and "Unable to validate passed arguments" in out, f"bad address: exit {rc}:\n{out}")


def case_port_in_use(binary, work):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{port}", os.path.join(work, "p1")],
                             env={"HOME": work})
    check(rc == 1 and "Unable to start the server" in out, f"exit {rc}:\n{out}")


def case_bad_env(binary, work):
    rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{free_port()}", os.path.join(work, "b1")],
                         env={"HOME": work, "VOREX_BROWSER": "maybe"})
    check(rc == 1 and "Invalid VOREX_BROWSER value in environment variable" in out, f"exit {rc}:\n{out}")
    rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{free_port()}", os.path.join(work, "b2")],
                         env={"HOME": work, "VOREX_ACCESS_KEY": "ab", "VOREX_SECRET_KEY": "short"})
    check(rc == 1 and "Unable to validate credentials inherited from the shell environment" in out,
          f"bad credentials: exit {rc}:\n{out}")
    check("short" not in out.replace("shell", ""), "the secret key was printed")
    check("Invalid secret key in VOREX_SECRET_KEY" in out or "Invalid access key in VOREX_ACCESS_KEY" in out,
          f"bad credentials name no key:\n{out}")
    # Half a credential pair refuses to start and says what is missing.
    rc, out = run_binary(binary, ["server", "--address", f"127.0.0.1:{free_port()}", os.path.join(work, "b3")],
                         env={"HOME": work, "VOREX_ACCESS_KEY": "lone-access-key"})
    check(rc == 1 and "VOREX_ACCESS_KEY is set without VOREX_SECRET_KEY" in out, f"lone access key: exit {rc}:\n{out}")


def read_pty_until(fd, marker, timeout):
    data = b""
    deadline = time.time() + timeout
    while marker.encode() not in data and time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace")


def strip_ansi(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def case_banner_terminal(binary, work):
    master, slave = pty.openpty()
    server = Server(binary, [os.path.join(work, "pty-data")], work, stdout=slave)
    os.close(slave)
    try:
        text = strip_ansi(read_pty_until(master, ".NET:", START_TIMEOUT))
        check(f"Endpoint:  {server.endpoint}" in text, f"endpoint line:\n{text}")
        check(f"AccessKey: {ACCESS_KEY}" in text, f"access key line:\n{text}")
        check("SecretKey: **********" in text, f"masked secret line:\n{text}")
        check(SECRET_KEY not in text, "the secret key was printed")
        check("Command-line Access:" in text and f"$ zarn config host add myvorex {server.endpoint} {ACCESS_KEY} "
              "**********" in text, f"command-line block:\n{text}")
        check("Object API (Amazon S3 compatible):" in text, f"client hints:\n{text}")
        server.proc.send_signal(signal.SIGINT)
        rest = strip_ansi(read_pty_until(master, "Exiting on signal", 30))
        rc = server.proc.wait(timeout=30)
        check(rc == 0 and "Exiting on signal: INTERRUPT" in rest, f"SIGINT: exit {rc}\n{rest}")
    finally:
        server.kill()
        os.close(master)


def case_banner_file(binary, work):
    server = Server(binary, [os.path.join(work, "file-data")], work)
    try:
        server.wait_ready()
        rc = server.stop(signal.SIGTERM)
        out = server.output()
        check(rc == 0, f"exit {rc}")
        check(f"Endpoint:  {server.endpoint}" in out, f"endpoint line:\n{out}")
        check("Object API (Amazon S3 compatible):" in out, f"client hints:\n{out}")
        check("AccessKey" not in out and "SecretKey" not in out and ACCESS_KEY not in out,
              f"credential lines in a file:\n{out}")
        check("Command-line Access" not in out, f"command-line block in a file:\n{out}")
        check("\x1b[" not in out, "colour sequences in a file")
        check("Exiting on signal: TERMINATED" in out, f"stop message:\n{out}")
    finally:
        server.kill()


def tmp_files(root):
    found = []
    for sys_dir in (os.path.join(root, ".vorex.sys", "tmp"), os.path.join(root, ".vorex.sys", "multipart")):
        for base, _, files in os.walk(sys_dir):
            found += [os.path.join(base, f) for f in files]
    return found


def case_stop_in_flight(binary, work):
    import boto3
    from botocore.config import Config
    data_dir = os.path.join(work, "inflight-data")
    server = Server(binary, [data_dir], work)
    try:
        server.wait_ready()
        s3 = boto3.client("s3", endpoint_url=server.endpoint, aws_access_key_id=ACCESS_KEY,
                          aws_secret_access_key=SECRET_KEY, region_name=REGION,
                          config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
        s3.create_bucket(Bucket="inflight")
        body = os.urandom(2 * MIB)
        url = s3.generate_presigned_url("put_object", Params={"Bucket": "inflight", "Key": "obj"}, ExpiresIn=300)
        target = url.split(server.addr, 1)[1]
        conn = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        conn.sendall((f"PUT {target} HTTP/1.1\r\nHost: {server.addr}\r\nContent-Length: {len(body)}\r\n"
                      "Connection: close\r\n\r\n").encode() + body[:MIB])
        # The handler is streaming the body once its temporary file exists.
        deadline = time.time() + 30
        while not tmp_files(data_dir):
            check(time.time() < deadline, "the PUT never reached its handler")
            time.sleep(0.05)
        server.proc.send_signal(signal.SIGTERM)
        # The stop sequence has begun once the listener refuses connections.
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
            except OSError:
                break
            check(time.time() < deadline, "the listener stayed open after SIGTERM")
            time.sleep(0.05)
        conn.sendall(body[MIB:])
        answer = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answer += chunk
        conn.close()
        check(answer.startswith(b"HTTP/1.1 200"), f"in-flight PUT answered {answer[:200]!r}")
        rc = server.proc.wait(timeout=30)
        out = server.output()
        check(rc == 0 and "Exiting on signal: TERMINATED" in out, f"exit {rc}:\n{out}")
        with open(os.path.join(data_dir, "inflight", "obj"), "rb") as f:
            check(f.read() == body, "the in-flight object is not stored whole")
        left = tmp_files(data_dir)
        check(not left, f"temporary files left: {left}")
    finally:
        server.kill()


def non_loopback_ipv4():
    """This machine's first IPv4 address that is not a loopback one, or None."""
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, timeout=10).stdout.decode()
    except Exception:
        return None
    for word in out.split():
        if re.fullmatch(r"\d+\.\d+\.\d+\.\d+", word) and not word.startswith("127."):
            return word
    return None


def kill_nodes(nodes, runner):
    """Kills every node; after a failure their output is printed."""
    for n in nodes:
        n.kill()
    if runner.failed:
        for n in nodes:
            print(f"---- node {n.addr} ----\n" + n.output(), flush=True)


def anonymous_status(server, path):
    """The HTTP status of an unsigned GET of `path` on `server`."""
    try:
        with urllib.request.urlopen(server.endpoint + path, timeout=CLIENT_TIMEOUT) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def wait_for_status(server, path, want, what):
    """Polls until an unsigned GET of `path` answers `want`; the deadline is
    generous, the time it took is printed."""
    started = time.time()
    deadline = started + PROPAGATION_TIMEOUT
    while True:
        got = anonymous_status(server, path)
        if got == want:
            print(f"      {what}: {time.time() - started:.2f} s", flush=True)
            return
        check(time.time() < deadline, f"{what}: {server.addr} still answers {got} to GET {path}")
        time.sleep(0.05)


PUBLIC_READ = ('{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},'
               '"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::%s/*"]}]}')
PROPAGATION_TIMEOUT = 60  # seconds; the other node is told at once, CI may be slow to run it


def case_changes_reach_the_other_node(first, second):
    """A bucket policy set, removed, and a bucket deleted and made again on
    one node: the other node's anonymous answers follow each change."""
    s3 = first.boto
    s3.create_bucket(Bucket="spread")
    s3.put_object(Bucket="spread", Key="o", Body=b"public")
    check(anonymous_status(second.server, "/spread/o") == 403, "anonymous read before any policy")
    s3.put_bucket_policy(Bucket="spread", Policy=PUBLIC_READ % "spread")
    wait_for_status(second.server, "/spread/o", 200, "policy set on one node, applied by the other")
    s3.delete_bucket_policy(Bucket="spread")
    wait_for_status(second.server, "/spread/o", 403, "policy removed on one node, dropped by the other")

    s3.put_bucket_policy(Bucket="spread", Policy=PUBLIC_READ % "spread")
    wait_for_status(second.server, "/spread/o", 200, "policy set again")
    s3.delete_object(Bucket="spread", Key="o")
    s3.delete_bucket(Bucket="spread")
    s3.create_bucket(Bucket="spread")
    s3.put_object(Bucket="spread", Key="o", Body=b"private now")
    check(second.boto.get_object(Bucket="spread", Key="o")["Body"].read() == b"private now",
          "the re-created bucket's object through the other node")
    # The new bucket has no policy: the old one must not live on elsewhere.
    wait_for_status(second.server, "/spread/o", 403, "bucket deleted on one node, its policy dropped by the other")


def suite_distributed(binary, work, runner):
    # One port per node on loopback: the endpoint list tells the nodes apart by port.
    ip = "127.0.0.1"
    ports = [free_port(), free_port()]
    endpoints = [f"http://{ip}:{p}{work}/node{n}/drive{d}" for n, p in enumerate(ports) for d in range(2)]
    nodes = [Server(binary, endpoints, work, host=ip, port=p) for p in ports]
    try:
        def two_nodes():
            for n in nodes:
                n.wait_ready()
            first, second = Clients(nodes[0], work), Clients(nodes[1], work)
            first.aws("s3", "mb", "s3://dist")
            for name, size in (("small", 1000), ("big", 6 * MIB + 7)):
                src = os.path.join(work, f"dist-{name}")
                write_random(src, size)
                first.aws("s3", "cp", src, f"s3://dist/{name}")
                back = os.path.join(work, f"dist-back-{name}")
                second.aws("s3", "cp", f"s3://dist/{name}", back)
                same_file(src, back)
            _, out, _ = second.rclone("lsf", "vx:dist")
            check(sorted(out.split()) == ["big", "small"], f"listing on the second node: {out}")
            second.aws("s3", "rm", "s3://dist/small")
            rc, _, _ = first.aws("s3api", "head-object", "--bucket", "dist", "--key", "small", expect_ok=False)
            check(rc != 0, "an object deleted on one node is still seen on the other")
        runner.case("distributed erasure: two nodes of two drives", two_nodes)
        runner.case("distributed erasure: policy and bucket changes reach the other node",
                    lambda: case_changes_reach_the_other_node(Clients(nodes[0], work), Clients(nodes[1], work)))

        def stop_both():
            for n in nodes:
                rc = n.stop(signal.SIGTERM)
                check(rc == 0 and "Exiting on signal: TERMINATED" in n.output(), f"stop: exit {rc}\n{n.output()}")
        runner.case("distributed erasure: both nodes stop on SIGTERM", stop_both)
    finally:
        kill_nodes(nodes, runner)
    suite_distributed_https(binary, work, runner, ip)


def suite_distributed_https(binary, work, runner, ip):
    """Two nodes whose endpoints say https: they trust each other through CAs/."""
    ca = os.path.join(work, "dist-ca")
    os.makedirs(ca, exist_ok=True)
    make_ca(ca)
    make_leaf(ca, "node", 30, san=f"IP:{ip},DNS:localhost,IP:127.0.0.1")
    ports = [free_port(), free_port()]
    endpoints = [f"https://{ip}:{p}{work}/tls-node{n}/drive{d}" for n, p in enumerate(ports) for d in range(2)]
    nodes = []
    for n, p in enumerate(ports):
        certs = os.path.join(work, f"dist-certs{n}")
        os.makedirs(os.path.join(certs, "CAs"), exist_ok=True)
        shutil.copy(os.path.join(ca, "node.crt"), os.path.join(certs, "public.crt"))
        shutil.copy(os.path.join(ca, "node.key"), os.path.join(certs, "private.key"))
        shutil.copy(os.path.join(ca, "ca.crt"), os.path.join(certs, "CAs", "ca.crt"))
        nodes.append(Server(binary, ["--certs-dir", certs] + endpoints, work, host=ip, port=p))
    try:
        def two_tls_nodes():
            deadline = time.time() + START_TIMEOUT
            for n in nodes:
                while "Endpoint:" not in n.output():
                    if n.proc.poll() is not None:
                        raise Failure(f"node exited with {n.proc.returncode}:\n{n.output()}")
                    check(time.time() < deadline, f"node {n.addr} did not start:\n{n.output()}")
                    time.sleep(0.2)
            env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS_KEY, AWS_SECRET_ACCESS_KEY=SECRET_KEY,
                       AWS_DEFAULT_REGION=REGION, HOME=work)
            aws = [["/usr/bin/aws", "--no-cli-pager", "--endpoint-url", f"https://{ip}:{p}", "--ca-bundle", os.path.join(ca, "ca.crt")]
                   for p in ports]
            src = os.path.join(work, "dist-tls-obj")
            write_random(src, 2 * MIB + 3)
            back = os.path.join(work, "dist-tls-back")
            for cmd in (aws[0] + ["s3", "mb", "s3://disttls"], aws[0] + ["s3", "cp", src, "s3://disttls/o"],
                        aws[1] + ["s3", "cp", "s3://disttls/o", back]):
                p = subprocess.run(cmd, env=env, capture_output=True, timeout=CLIENT_TIMEOUT)
                check(p.returncode == 0, f"{' '.join(cmd[4:])}: {p.stderr.decode(errors='replace')}")
            same_file(src, back)
        runner.case("distributed erasure over https: two nodes trusting CAs/", two_tls_nodes)
    finally:
        kill_nodes(nodes, runner)


def start_etcd(work):
    """Debian's etcd on two free loopback ports with a temporary data folder."""
    etcd = shutil.which("etcd")
    if not etcd:
        raise Failure("etcd is not installed: run scripts/install-deps")
    client, peer = free_port(), free_port()
    url = f"http://127.0.0.1:{client}"
    log = open(os.path.join(work, "etcd.log"), "wb")
    proc = subprocess.Popen(
        [etcd, "--name", "e2e", "--data-dir", os.path.join(work, "etcd-data"),
         "--listen-client-urls", url, "--advertise-client-urls", url,
         "--listen-peer-urls", f"http://127.0.0.1:{peer}",
         "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer}",
         "--initial-cluster", f"e2e=http://127.0.0.1:{peer}"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.time() + START_TIMEOUT
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(url + "/health", timeout=2) as r:
                if r.status == 200:
                    return proc, url
        except Exception:  # not answering yet
            pass
        time.sleep(0.2)
    proc.kill()
    raise Failure("etcd did not start")


def suite_federation(binary, work, runner):
    """Two single-directory servers sharing one etcd under one domain: each
    lists the buckets of both, and a name taken by one is taken for the other.
    Both publish this machine's address (loopback addresses are never
    published), so each counts the other's buckets as its own address's and
    requests are not forwarded between them here; forwarding has its own tests."""
    ip = non_loopback_ipv4()
    if not ip:
        print("SKIP  federation: this machine has no non-loopback IPv4 address", flush=True)
        return
    etcd, url = start_etcd(work)
    nodes = []
    try:
        env = {"VOREX_DOMAIN": "vorex.test", "VOREX_PUBLIC_IPS": ip, "VOREX_ETCD_ENDPOINTS": url}
        for n in range(2):
            nodes.append(Server(binary, [os.path.join(work, f"fed{n}")], work, env=env))

        def two_deployments():
            for n in nodes:
                n.wait_ready()
            first, second = Clients(nodes[0], work), Clients(nodes[1], work)
            first.aws("s3", "mb", "s3://fed-one")
            second.aws("s3", "mb", "s3://fed-two")
            for c in (first, second):
                _, out, _ = c.aws("s3", "ls")
                names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
                check(names == ["fed-one", "fed-two"], f"buckets seen from {c.server.addr}: {out}")
            # A bucket name taken in the other deployment is taken here too.
            rc, _, err = second.aws("s3", "mb", "s3://fed-one", expect_ok=False)
            check(rc != 0 and "BucketAlreadyOwnedByYou" in err, f"a second fed-one: {rc} {err}")
            check(not os.path.exists(os.path.join(work, "fed1", "fed-one")), "made twice")
            first.aws("s3", "rb", "s3://fed-one")
            _, out, _ = second.aws("s3", "ls")
            check("fed-one" not in out and "fed-two" in out, f"after the removal: {out}")
        runner.case("federation: two servers sharing one etcd", two_deployments)
    finally:
        for n in nodes:
            n.kill()
        etcd.kill()
        etcd.wait()
        if runner.failed:
            for n in nodes:
                print(f"---- server {n.addr} ----\n" + n.output(), flush=True)


def alpn_chosen(port, offer):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                        "-alpn", offer], input=b"", capture_output=True, timeout=30)
    m = re.search(r"ALPN protocol: (\S+)", p.stdout.decode(errors="replace"))
    return m.group(1) if m else ""


def case_http2_over_https(binary, work):
    """HTTP/2 over TLS beside HTTP/1.1: nghttp and presigned 64 MiB uploads and
    downloads over HTTP/2, curl, awscli and boto3 over HTTPS, and ALPN in the
    server's order ("http/1.1" before "h2")."""
    for tool in ("nghttp", "curl", "openssl"):
        check(shutil.which(tool) is not None, f"{tool} is missing (scripts/install-deps: nghttp2-client, curl)")
    ca = os.path.join(work, "h2-ca")
    certs = os.path.join(work, "h2-certs")
    os.makedirs(ca, exist_ok=True)
    os.makedirs(os.path.join(certs, "CAs"), exist_ok=True)
    make_ca(ca)
    make_leaf(ca, "leaf", 30)
    shutil.copy(os.path.join(ca, "leaf.crt"), os.path.join(certs, "public.crt"))
    shutil.copy(os.path.join(ca, "leaf.key"), os.path.join(certs, "private.key"))
    cacrt = os.path.join(ca, "ca.crt")
    port = free_port()
    server = Server(binary, ["--certs-dir", certs, os.path.join(work, "h2-data")], work, port=port)
    try:
        deadline = time.time() + START_TIMEOUT
        while "Endpoint:" not in server.output():
            if server.proc.poll() is not None:
                raise Failure(f"server exited with {server.proc.returncode}:\n{server.output()}")
            check(time.time() < deadline, "server did not start")
            time.sleep(0.2)
        base = f"https://localhost:{port}"

        p = subprocess.run(["nghttp", "-v", f"{base}/vorex/health/live"], capture_output=True, timeout=60)
        out = p.stdout.decode(errors="replace")
        check(p.returncode == 0 and "The negotiated protocol: h2" in out and ":status: 200" in out,
              f"nghttp -v health: rc {p.returncode}\n{out}{p.stderr.decode(errors='replace')}")

        check(alpn_chosen(port, "h2") == "h2", "a client offering h2 alone does not get it")
        check(alpn_chosen(port, "h2,http/1.1") == "http/1.1", "the server's ALPN order is not http/1.1, h2")

        import boto3
        from botocore.config import Config
        s3 = boto3.client("s3", endpoint_url=base, aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
                          region_name=REGION, verify=cacrt,
                          config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
        s3.create_bucket(Bucket="h2bucket")
        src = os.path.join(work, "h2-64m")
        write_random(src, 64 * MIB)

        # Over HTTP/2: nghttp offers h2 alone; presigned URLs carry the signature.
        put_url = s3.generate_presigned_url("put_object", Params={"Bucket": "h2bucket", "Key": "big"}, ExpiresIn=600)
        p = subprocess.run(["nghttp", "-n", "-d", src, "-H", ":method: PUT", put_url], capture_output=True,
                           timeout=CLIENT_TIMEOUT)
        check(p.returncode == 0, f"nghttp PUT: {p.stderr.decode(errors='replace')}")
        size = s3.head_object(Bucket="h2bucket", Key="big")["ContentLength"]
        check(size == 64 * MIB, f"the object uploaded over HTTP/2 has {size} bytes")
        got = os.path.join(work, "h2-64m.got")
        get_url = s3.generate_presigned_url("get_object", Params={"Bucket": "h2bucket", "Key": "big"}, ExpiresIn=600)
        with open(got, "wb") as f:
            p = subprocess.run(["nghttp", get_url], stdout=f, stderr=subprocess.PIPE, timeout=CLIENT_TIMEOUT)
        check(p.returncode == 0, f"nghttp GET: {p.stderr.decode(errors='replace')}")
        same_file(src, got)

        # curl --http2 offers both protocols and gets the server's first choice.
        sig = ["--aws-sigv4", f"aws:amz:{REGION}:s3", "--user", f"{ACCESS_KEY}:{SECRET_KEY}", "--cacert", cacrt]
        p = subprocess.run(["curl", "-sS", "--http2", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                            "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", src] + sig + [f"{base}/h2bucket/curl"],
                           capture_output=True, timeout=CLIENT_TIMEOUT)
        check(p.returncode == 0 and p.stdout.decode() == "200 1.1",
              f"curl --http2 PUT: {p.stdout.decode()} {p.stderr.decode(errors='replace')}")
        os.remove(got)
        p = subprocess.run(["curl", "-sS", "--http2", "-o", got, "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]
                           + sig + [f"{base}/h2bucket/curl"], capture_output=True, timeout=CLIENT_TIMEOUT)
        check(p.returncode == 0, f"curl --http2 GET: {p.stderr.decode(errors='replace')}")
        same_file(src, got)

        # awscli and boto3 keep working over HTTPS (HTTP/1.1).
        body = os.urandom(3 * MIB + 7)
        s3.put_object(Bucket="h2bucket", Key="boto", Body=body)
        check(s3.get_object(Bucket="h2bucket", Key="boto")["Body"].read() == body, "boto3 round trip differs")
        env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS_KEY, AWS_SECRET_ACCESS_KEY=SECRET_KEY,
                   AWS_DEFAULT_REGION=REGION, HOME=work)
        aws = ["/usr/bin/aws", "--no-cli-pager", "--endpoint-url", base, "--ca-bundle", cacrt]
        p = subprocess.run(aws + ["s3", "cp", "s3://h2bucket/big", got], env=env, capture_output=True,
                           timeout=CLIENT_TIMEOUT)
        check(p.returncode == 0, f"aws s3 cp: {p.stderr.decode(errors='replace')}")
        same_file(src, got)
    finally:
        server.kill()


def case_sse_c_over_https(binary, work):
    certs = os.path.join(work, "certs")
    os.makedirs(os.path.join(certs, "CAs"), exist_ok=True)
    crt, key = os.path.join(certs, "public.crt"), os.path.join(certs, "private.key")
    p = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", crt], capture_output=True, timeout=60)
    check(p.returncode == 0, f"openssl: {p.stderr.decode(errors='replace')}")
    port = free_port()
    server = Server(binary, ["--certs-dir", certs, os.path.join(work, "tls-data")], work, port=port)
    try:
        deadline = time.time() + START_TIMEOUT
        while True:
            if server.proc.poll() is not None:
                raise Failure(f"server exited with {server.proc.returncode}:\n{server.output()}")
            if "Endpoint:" in server.output():
                break
            check(time.time() < deadline, "server did not start")
            time.sleep(0.2)
        if f"https://127.0.0.1:{port}" not in server.output():
            raise Skip("the server does not serve TLS yet (the certificate loader is not built)")
        import boto3
        from botocore.config import Config
        s3 = boto3.client("s3", endpoint_url=f"https://127.0.0.1:{port}", aws_access_key_id=ACCESS_KEY,
                          aws_secret_access_key=SECRET_KEY, region_name=REGION, verify=crt,
                          config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
        s3.create_bucket(Bucket="ssec")
        body = os.urandom(5 * MIB + 1)
        ckey = os.urandom(32)
        try:
            s3.put_object(Bucket="ssec", Key="obj", Body=body, SSECustomerAlgorithm="AES256", SSECustomerKey=ckey)
        except s3.exceptions.ClientError as e:
            if e.response["Error"]["Code"] == "NotImplemented":
                raise Skip("the server answers NotImplemented to SSE-C (object encryption not built yet)")
            raise
        got = s3.get_object(Bucket="ssec", Key="obj", SSECustomerAlgorithm="AES256", SSECustomerKey=ckey)
        check(got["Body"].read() == body, "SSE-C round trip differs")
        try:
            s3.get_object(Bucket="ssec", Key="obj")
            raise Failure("an SSE-C object was read without its key")
        except s3.exceptions.ClientError as e:
            check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 400, f"read without key: {e}")
    finally:
        server.kill()


def case_sts_assume_role(binary, work):
    """boto3's assume_role: an identity-store user gets temporary credentials
    that sign S3 requests; the owner is refused. Disabling the user stops its
    temporary credentials and their presigned URLs, also after a restart."""
    import boto3
    from botocore.config import Config
    from botocore.exceptions import ClientError
    drive = os.path.join(work, "sts-drive")
    first = Server(binary, [drive], work)
    try:
        first.wait_ready()
    finally:
        first.stop()
    # No admin API yet: the user's two records go into the meta bucket
    # directly, where the identity store loads them from at start-up.
    user_dir = os.path.join(drive, ".vorex.sys", "config", "iam", "users", "stsuser")
    os.makedirs(user_dir)
    with open(os.path.join(user_dir, "identity.json"), "w") as f:
        f.write('{"secretKey":"sts-user-secret-123","status":"enabled"}')
    with open(os.path.join(user_dir, "policy.json"), "w") as f:
        f.write('"readwrite"')
    server = Server(binary, [drive], work)
    try:
        server.wait_ready()
        cfg = Config(s3={"addressing_style": "path"}, connect_timeout=10, read_timeout=CLIENT_TIMEOUT,
                     retries={"max_attempts": 1})

        def sts(key, secret):
            return boto3.client("sts", endpoint_url=server.endpoint, aws_access_key_id=key,
                                aws_secret_access_key=secret, region_name=REGION, config=cfg)

        role = "arn:vorex:iam::000000000000:role/e2e"
        creds = None
        deadline = time.time() + 30
        while creds is None:
            try:
                creds = sts("stsuser", "sts-user-secret-123").assume_role(
                    RoleArn=role, RoleSessionName="e2e", DurationSeconds=900)["Credentials"]
            except ClientError:
                if time.time() > deadline:  # the identity store may still be loading
                    raise
                time.sleep(0.5)
        check(len(creds["AccessKeyId"]) == 20 and creds["SessionToken"], "temporary credentials")
        left = creds["Expiration"].timestamp() - time.time()
        check(850 < left <= 905, f"expiry {left:.0f} s away, not 900")
        s3 = boto3.client("s3", endpoint_url=server.endpoint, aws_access_key_id=creds["AccessKeyId"],
                          aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"],
                          region_name=REGION, config=cfg)
        s3.create_bucket(Bucket="sts-bucket")
        s3.put_object(Bucket="sts-bucket", Key="k", Body=b"temporary")
        check(s3.get_object(Bucket="sts-bucket", Key="k")["Body"].read() == b"temporary", "read back")
        try:
            sts(ACCESS_KEY, SECRET_KEY).assume_role(RoleArn=role, RoleSessionName="owner")
            raise Failure("the owner got temporary credentials")
        except ClientError as e:
            check(e.response["Error"]["Code"] == "AccessDenied", f"owner refused: {e.response['Error']}")
            check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 403, "owner refused with 403")

        # The temporary credentials act for their user as the user is now.
        def temp_read_code():
            try:
                s3.get_object(Bucket="sts-bucket", Key="k")["Body"].read()
                return "ok"
            except ClientError as e:
                return e.response["Error"]["Code"]
        presigner = boto3.client("s3", endpoint_url=server.endpoint, aws_access_key_id=creds["AccessKeyId"],
                                 aws_secret_access_key=creds["SecretAccessKey"],
                                 aws_session_token=creds["SessionToken"], region_name=REGION,
                                 config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
        presigned = presigner.generate_presigned_url("get_object", Params={"Bucket": "sts-bucket", "Key": "k"},
                                                     ExpiresIn=600)[len(server.endpoint):]
        got = anonymous_status(server, presigned)
        check(got == 200, f"presigned by the temporary user: {got}")
        admin_call(server, "PUT", "/vorex/admin/v1/set-user-status", {"accessKey": "stsuser", "status": "disabled"})
        check(temp_read_code() == "AccessDenied", "a disabled user's temporary credentials still read")
        got = anonymous_status(server, presigned)
        check(got == 403, f"a disabled user's presigned URL: {got}")
    finally:
        server.stop()
    server = Server(binary, [drive], work)
    try:
        server.wait_ready()
        s3 = boto3.client("s3", endpoint_url=server.endpoint, aws_access_key_id=creds["AccessKeyId"],
                          aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"],
                          region_name=REGION, config=cfg)
        check(temp_read_code() == "AccessDenied", "after a restart the disabled user's credentials read")
        admin_call(server, "PUT", "/vorex/admin/v1/set-user-status", {"accessKey": "stsuser", "status": "enabled"})
        check(temp_read_code() == "ok", "the enabled user's temporary credentials")
    finally:
        server.stop()


def admin_call(server, method, path, query):
    """One admin API call signed by the owner with a signed empty payload; it must answer 200."""
    import hashlib
    import urllib.parse
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    url = f"{server.endpoint}{path}?{urllib.parse.urlencode(query)}"
    req = AWSRequest(method=method, url=url, data=b"",
                     headers={"X-Amz-Content-Sha256": hashlib.sha256(b"").hexdigest()})
    SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3", REGION).add_auth(req)
    prepared = req.prepare()
    r = urllib.request.Request(prepared.url, data=b"", headers=dict(prepared.headers.items()), method=method)
    try:
        with urllib.request.urlopen(r, timeout=CLIENT_TIMEOUT) as resp:
            status, body = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    check(status == 200, f"admin {method} {path}: {status} {body.decode(errors='replace')}")


def openssl(*args, cwd=None):
    p = subprocess.run(["openssl"] + list(args), capture_output=True, timeout=60, cwd=cwd)
    check(p.returncode == 0, f"openssl {args[0]}: {p.stderr.decode(errors='replace')}")
    return p.stdout.decode(errors="replace")


def make_leaf(d, name, days, san="DNS:localhost,IP:127.0.0.1"):
    """name.key and name.crt for localhost, signed by the CA in d (ca.key, ca.crt)."""
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write(f"basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName={san}\n")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=d)
    openssl("req", "-new", "-key", f"{name}.key", "-subj", "/CN=localhost", "-out", f"{name}.csr", cwd=d)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", str(days), "-extfile", "leaf.ext", "-out", f"{name}.crt", cwd=d)


def make_ca(d):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.crt", "-days", "30", "-subj", "/CN=vorex-e2e-ca", cwd=d)


def served_fingerprint(port):
    p = subprocess.run(f"echo | openssl s_client -connect 127.0.0.1:{port} -servername localhost 2>/dev/null"
                       " | openssl x509 -noout -fingerprint -sha256", shell=True, capture_output=True, timeout=30)
    return p.stdout.decode(errors="replace").strip()


def handshake_ok(port, *args):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"]
                       + list(args), input=b"", capture_output=True, timeout=30)
    out = p.stdout.decode(errors="replace")
    return p.returncode == 0 and "Cipher is (NONE)" not in out and "New, " in out


def case_https(binary, work):
    ca = os.path.join(work, "https-ca")
    certs = os.path.join(work, "https-certs")
    os.makedirs(ca, exist_ok=True)
    os.makedirs(os.path.join(certs, "CAs"), exist_ok=True)
    make_ca(ca)
    make_leaf(ca, "first", 10)   # expires within 30 days: the banner lists it
    make_leaf(ca, "second", 365)
    crt, key = os.path.join(certs, "public.crt"), os.path.join(certs, "private.key")
    shutil.copy(os.path.join(ca, "first.crt"), crt)
    shutil.copy(os.path.join(ca, "first.key"), key)
    port = free_port()
    server = Server(binary, ["--certs-dir", certs, os.path.join(work, "https-data")], work, port=port)
    try:
        deadline = time.time() + START_TIMEOUT
        while "Endpoint:" not in server.output():
            if server.proc.poll() is not None:
                raise Failure(f"server exited with {server.proc.returncode}:\n{server.output()}")
            check(time.time() < deadline, "server did not start")
            time.sleep(0.2)
        out = server.output()
        check(f"https://127.0.0.1:{port}" in out, f"no https endpoint in the banner:\n{out}")
        deadline = time.time() + 10
        while "will expire on" not in server.output() and time.time() < deadline:
            time.sleep(0.2)
        out = server.output()
        check("Certificate expiry info:" in out and "#1 localhost will expire on " in out,
              f"no expiry lines in the banner:\n{out}")

        env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS_KEY, AWS_SECRET_ACCESS_KEY=SECRET_KEY,
                   AWS_DEFAULT_REGION=REGION, HOME=work)
        aws = ["/usr/bin/aws", "--no-cli-pager", "--endpoint-url", f"https://localhost:{port}", "--ca-bundle", os.path.join(ca, "ca.crt")]
        for args in (["s3", "mb", "s3://tls"], ["s3", "ls"]):
            p = subprocess.run(aws + args, env=env, capture_output=True, timeout=CLIENT_TIMEOUT)
            check(p.returncode == 0, f"aws {' '.join(args)}: {p.stderr.decode(errors='replace')}")
        check("tls" in p.stdout.decode(), f"bucket not listed: {p.stdout.decode()}")

        check(not handshake_ok(port, "-tls1", "-cipher", "DEFAULT@SECLEVEL=0"), "TLS 1.0 accepted")
        check(not handshake_ok(port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"), "TLS 1.1 accepted")
        check(handshake_ok(port, "-tls1_2") and handshake_ok(port, "-tls1_3"), "TLS 1.2 or 1.3 refused")

        # The pair rewritten in place is served without a restart.
        first = openssl("x509", "-noout", "-fingerprint", "-sha256", "-in", crt).strip()
        check(served_fingerprint(port) == first, "the loaded certificate is not served")
        for src, dst in (("second.crt", crt), ("second.key", key)):
            with open(os.path.join(ca, src), "rb") as f:
                data = f.read()
            with open(dst, "r+b") as f:
                f.truncate(0)
                f.write(data)
        second = openssl("x509", "-noout", "-fingerprint", "-sha256", "-in", crt).strip()
        deadline = time.time() + 20
        while served_fingerprint(port) != second:
            check(time.time() < deadline, "the rewritten certificate is not served")
            time.sleep(0.2)
        p = subprocess.run(aws + ["s3", "ls"], env=env, capture_output=True, timeout=CLIENT_TIMEOUT)
        check(p.returncode == 0, f"aws after the reload: {p.stderr.decode(errors='replace')}")
        rc = server.stop(signal.SIGTERM)
        check(rc == 0, f"stop: exit {rc}")
    finally:
        server.kill()


def suite_lifecycle(binary, work, runner):
    for name, fn in (("no argument: help and exit 1", case_no_argument),
                     ("bad endpoint list and address", case_bad_endpoints),
                     ("port in use", case_port_in_use),
                     ("bad environment value", case_bad_env),
                     ("banner on a terminal, SIGINT", case_banner_terminal),
                     ("banner to a file, SIGTERM", case_banner_file),
                     ("SIGTERM with a request in flight", case_stop_in_flight),
                     ("SSE-C round trip over https", case_sse_c_over_https),
                     ("HTTP/2 over https beside HTTP/1.1", case_http2_over_https),
                     ("STS AssumeRole with boto3", case_sts_assume_role),
                     ("https: awscli, reload in place, versions, expiry lines", case_https)):
        runner.case(name, fn, binary, work)


HERE = os.path.dirname(os.path.abspath(__file__))
# botocore from this release on sends the CRC32 checksums of current clients.
CURRENT_BOTOCORE = (1, 36)


def loud_skip(what):
    bar = "!" * 78
    print(f"{bar}\nSKIP  {what}\n{bar}", flush=True)


def python_with_current_boto3():
    """A Python whose boto3 and awscli are current, installing them with pip
    (from PIP_FIND_LINKS when set) where no Python has them; None when none can."""
    probe = ("import awscli, boto3, botocore, sys; "
             "sys.exit(0 if tuple(int(x) for x in botocore.__version__.split('.')[:2]) >= %r else 1)"
             % (CURRENT_BOTOCORE,))
    candidates = [os.environ.get("VOREX_E2E_PYTHON", "")]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")), reverse=True)
    candidates = [c for c in candidates if c and os.access(c, os.X_OK)]

    def has_it(py):
        try:
            return subprocess.run([py, "-c", probe], capture_output=True, timeout=60).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    for py in candidates:
        if has_it(py):
            return py
    for py in candidates:
        args = [py, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "boto3", "awscli"]
        if os.environ.get("PIP_FIND_LINKS"):
            args.insert(4, "--no-index")
        try:
            subprocess.run(args, capture_output=True, timeout=300)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if has_it(py):
            return py
    return None


def js_client_dir():
    """tests/e2e/js with its locked packages installed; None without node or npm."""
    js = os.path.join(HERE, "js")
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        return None
    installed = os.path.join(js, "node_modules", "@aws-sdk", "lib-storage", "package.json")
    lock = os.path.join(js, "package-lock.json")
    stamp = os.path.join(js, "node_modules", ".package-lock.json")
    if not os.path.exists(installed) or not os.path.exists(stamp) or os.path.getmtime(stamp) < os.path.getmtime(lock):
        p = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=js, capture_output=True,
                           timeout=600)
        if p.returncode != 0 or not os.path.exists(installed):
            print(f"npm ci failed: {p.stderr.decode(errors='replace')[-2000:]}", flush=True)
            return None
    return js


def start_tls_server(binary, work, name):
    """A server over HTTPS with a certificate of a CA of its own; returns it and the CA file."""
    ca = os.path.join(work, f"{name}-ca")
    certs = os.path.join(work, f"{name}-certs")
    os.makedirs(ca, exist_ok=True)
    os.makedirs(os.path.join(certs, "CAs"), exist_ok=True)
    make_ca(ca)
    make_leaf(ca, "leaf", 30)
    shutil.copy(os.path.join(ca, "leaf.crt"), os.path.join(certs, "public.crt"))
    shutil.copy(os.path.join(ca, "leaf.key"), os.path.join(certs, "private.key"))
    port = free_port()
    server = Server(binary, ["--certs-dir", certs, os.path.join(work, f"{name}-data")], work, port=port)
    server.endpoint = f"https://localhost:{port}"
    deadline = time.time() + START_TIMEOUT
    while f"https://127.0.0.1:{port}" not in server.output():
        if server.proc.poll() is not None:
            raise Failure(f"server exited with {server.proc.returncode}:\n{server.output()}")
        check(time.time() < deadline, f"https server did not start:\n{server.output()}")
        time.sleep(0.2)
    return server, os.path.join(ca, "ca.crt")


def current_awscli(c, py, ca, work, big):
    """The current awscli (python -m awscli) over one server."""
    base = [py, "-m", "awscli", "--endpoint-url", c.server.endpoint, "--cli-read-timeout", "20"]
    if ca:
        base += ["--ca-bundle", ca]

    def aws(*args, expect_ok=True, stdin=None):
        try:
            p = subprocess.run(base + list(args), env=c.env, input=stdin, capture_output=True,
                               timeout=CLIENT_TIMEOUT, cwd=work)
        except subprocess.TimeoutExpired:
            raise Failure(f"time-out after {CLIENT_TIMEOUT} s: aws {' '.join(args)}")
        out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        if expect_ok and p.returncode != 0:
            raise Failure(f"aws {' '.join(args)} exited {p.returncode}\nstdout: {out}\nstderr: {err}")
        return p.returncode, out, err

    aws("s3", "mb", "s3://cli")
    for name, size in (("zero", 0), ("one", 1), ("five-plus-one", 5 * MIB + 1)):
        src = os.path.join(work, f"cli-{name}")
        write_random(src, size)
        with open(src, "rb") as f:
            data = f.read()
        aws("s3", "cp", src, f"s3://cli/{name}-file")
        aws("s3", "cp", "-", f"s3://cli/{name}-stream", stdin=data)
        for key in (f"{name}-file", f"{name}-stream"):
            back = os.path.join(work, f"cli-back-{key}")
            aws("s3", "cp", f"s3://cli/{key}", back)
            same_file(src, back)
    aws("s3", "cp", big, "s3://cli/big")
    back = os.path.join(work, "cli-back-big")
    aws("s3", "cp", "s3://cli/big", back)
    same_file(big, back)
    out_range = os.path.join(work, "cli-range")
    aws("s3api", "get-object", "--bucket", "cli", "--key", "big", "--range", "bytes=100-199", out_range)
    with open(big, "rb") as f, open(out_range, "rb") as g:
        f.seek(100)
        check(g.read() == f.read(100), "aws s3api get-object --range")
    aws("s3", "cp", "s3://cli/one-file", "s3://cli/copied")
    aws("s3", "cp", os.path.join(work, "cli-one"), "s3://cli/meta", "--metadata", "owner=e2e")
    _, out, _ = aws("s3api", "head-object", "--bucket", "cli", "--key", "meta")
    check('"owner": "e2e"' in out, f"metadata: {out}")
    _, out, _ = aws("s3api", "delete-objects", "--bucket", "cli", "--delete",
                    '{"Objects":[{"Key":"copied"},{"Key":"meta"}]}')
    check(out.count('"Key"') == 2 and "Errors" not in out, f"multi-delete: {out}")
    rc, _, err = aws("s3api", "put-object", "--bucket", "cli", "--key", "wrong", "--body",
                     os.path.join(work, "cli-one"), "--checksum-crc32", "AAAAAA==", expect_ok=False)
    check(rc != 0 and "BadDigest" in err, f"wrong checksum: {rc} {err}")
    # A folder holding one empty file: its upload leaves the connection ready.
    tree = os.path.join(work, "cli-tree")
    os.makedirs(tree, exist_ok=True)
    open(os.path.join(tree, "empty"), "wb").close()
    aws("s3", "sync", tree, "s3://cli/tree")
    _, out, _ = aws("s3", "ls", "s3://cli/tree/")
    check(" 0 empty" in out, f"synced tree: {out}")


def debian_clients_after_an_empty_object(c, ca, work):
    """Debian's awscli and boto3: an empty upload leaves the connection ready."""
    tree = os.path.join(work, "deb-tree")
    os.makedirs(tree, exist_ok=True)
    open(os.path.join(tree, "empty"), "wb").close()
    c.aws("s3", "mb", "s3://debian")
    c.aws("--cli-read-timeout", "20", "s3", "sync", tree, "s3://debian/tree")
    code = ("import boto3, sys\nfrom botocore.config import Config\n"
            "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2],"
            " aws_secret_access_key=sys.argv[3], region_name='us-east-1', verify=sys.argv[4] or True,"
            " config=Config(s3={'addressing_style': 'path'}, read_timeout=20, retries={'max_attempts': 1}))\n"
            "s3.put_object(Bucket='debian', Key='e', Body=b'')\n"
            "s3.put_object(Bucket='debian', Key='f', Body=b'x')\n"
            "assert s3.get_object(Bucket='debian', Key='f')['Body'].read() == b'x'\n")
    p = subprocess.run(["/usr/bin/python3", "-c", code, c.server.endpoint, ACCESS_KEY, SECRET_KEY, ca or ""],
                       capture_output=True, timeout=CLIENT_TIMEOUT)
    check(p.returncode == 0, f"Debian's boto3: {p.stderr.decode(errors='replace')}")


def suite_current(binary, work, runner):
    py = python_with_current_boto3()
    if not py:
        runner.skipped.append("current awscli and boto3")
        loud_skip("current awscli and boto3: no Python with botocore >= 1.36 and awscli, and pip could not "
                  "install them (set VOREX_E2E_PYTHON or PIP_FIND_LINKS)")
    js = js_client_dir()
    if not js:
        runner.skipped.append("JavaScript SDK v3")
        loud_skip("JavaScript SDK v3: node/npm missing or npm ci of tests/e2e/js failed")
    big = os.path.join(work, "big")
    write_random(big, 100 * MIB)
    plain = Server(binary, [os.path.join(work, "plain-data")], work)
    tls = None
    try:
        plain.wait_ready()
        tls, ca = start_tls_server(binary, work, "tls")
        for scheme, server, cafile in (("http", plain, None), ("https", tls, ca)):
            c = Clients(server, work)
            if cafile:
                c.env["AWS_CA_BUNDLE"] = cafile
            if py:
                def boto(server=server, cafile=cafile, scheme=scheme):
                    args = [py, os.path.join(HERE, "e2e_current_boto.py"), "--endpoint", server.endpoint,
                            "--access", ACCESS_KEY, "--secret", SECRET_KEY, "--bucket", f"boto-{scheme}",
                            "--big", big]
                    if cafile:
                        args += ["--ca", cafile]
                    p = subprocess.run(args, capture_output=True, timeout=CLIENT_TIMEOUT * 2)
                    print(p.stdout.decode(errors="replace"), end="", flush=True)
                    check(p.returncode == 0, f"boto3 checks failed\n{p.stderr.decode(errors='replace')[-3000:]}")
                runner.case(f"current boto3 over {scheme}", boto)
                runner.case(f"current awscli over {scheme}",
                            lambda c=c, cafile=cafile: current_awscli(c, py, cafile, work, big))
            if js:
                def javascript(server=server, cafile=cafile, scheme=scheme):
                    env = dict(os.environ)
                    if cafile:
                        env["NODE_EXTRA_CA_CERTS"] = cafile
                    p = subprocess.run(["node", os.path.join(js, "s3_checks.mjs"), server.endpoint, ACCESS_KEY,
                                        SECRET_KEY, f"js-{scheme}", big], env=env, capture_output=True,
                                       timeout=CLIENT_TIMEOUT * 2, cwd=js)
                    print(p.stdout.decode(errors="replace"), end="", flush=True)
                    check(p.returncode == 0, f"JavaScript checks failed\n{p.stderr.decode(errors='replace')[-3000:]}")
                runner.case(f"JavaScript SDK v3 over {scheme}", javascript)
            runner.case(f"Debian's awscli and boto3 after an empty object over {scheme}",
                        lambda c=c, cafile=cafile: debian_clients_after_an_empty_object(c, cafile, work))
    finally:
        plain.kill()
        if tls:
            tls.kill()
        if runner.failed:
            print("---- http server ----\n" + plain.output(), flush=True)
            if tls:
                print("---- https server ----\n" + tls.output(), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    ap.add_argument("--suite", choices=["fs", "xl4", "dist", "federation", "lifecycle", "current"], required=True)
    a = ap.parse_args()
    for tool in ("/usr/bin/aws", shutil.which("s3cmd"), shutil.which("rclone")):
        if a.suite not in ("lifecycle", "current") and (not tool or not os.access(tool, os.X_OK)):
            print(f"missing client {tool}: run scripts/install-deps", flush=True)
            return 1
    work = tempfile.mkdtemp(prefix=f"vorex-e2e-{a.suite}-")
    runner = Runner()
    try:
        if a.suite == "fs":
            suite_backend(a.vorex, work, runner, 1)
        elif a.suite == "xl4":
            suite_backend(a.vorex, work, runner, 4)
        elif a.suite == "dist":
            suite_distributed(a.vorex, work, runner)
        elif a.suite == "federation":
            suite_federation(a.vorex, work, runner)
        elif a.suite == "current":
            suite_current(a.vorex, work, runner)
        else:
            suite_lifecycle(a.vorex, work, runner)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if runner.skipped:
        print(f"skipped: {', '.join(runner.skipped)}", flush=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
