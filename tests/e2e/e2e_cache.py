#!/usr/bin/env python3
"""The disk cache of the real `vorex` binary, driven by awscli and boto3.

The server runs with VOREX_CACHE_DRIVES set to two directories. An upload
through the server lands on a cache drive; a later GET is served from the
drive, which the test sees by changing the backend's data file underneath
(same size, same recorded ETag): the client still reads the uploaded bytes.
An overwrite and a delete through the server reach the cache; a client that
closes a filling GET early leaves no partial copy; the cache gauges appear
in the metrics. On the 4-drive backend with three drives taken away, the backend answers
with an error that does not mean "backend down", so a GET of a cached
object gets that error and the copy stays (serving copies while the backend
reports itself down is covered by the unit tests with injected errors).

  e2e_cache.py --vorex PATH
"""

import argparse
import glob
import os
import shutil
import sys
import tempfile
import time
import urllib.request

import botocore.exceptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import Clients, Failure, Runner, Server, check, write_random  # noqa: E402

MIB = 1024 * 1024


def cache_env(drives):
    return {"VOREX_CACHE_DRIVES": ";".join(drives), "VOREX_CACHE_EXPIRY": "90", "VOREX_CACHE_MAXUSE": "90"}


def copies(drives, bucket, key):
    """The cache drives holding a copy of bucket/key."""
    return [d for d in drives if os.path.isfile(os.path.join(d, bucket, key))]


def tmp_files(drives):
    return [f for d in drives for f in glob.glob(os.path.join(d, ".vorex.sys", "tmp", "*", "*"))]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def get_bytes(c, bucket, key):
    return c.boto.get_object(Bucket=bucket, Key=key)["Body"].read()


def scrape(server):
    with urllib.request.urlopen(server.endpoint + "/vorex/prometheus/metrics", timeout=30) as r:
        text = r.read().decode()
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def wait_until(what, fn, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if fn():
            return
        time.sleep(0.2)
    raise Failure(f"timed out waiting for {what}")


def select_all(c, bucket, key):
    """The records of SELECT * over bucket/key as CSV, through S3 Select."""
    answer = c.boto.select_object_content(
        Bucket=bucket, Key=key, Expression="SELECT * FROM S3Object", ExpressionType="SQL",
        InputSerialization={"CSV": {"FileHeaderInfo": "NONE"}}, OutputSerialization={"CSV": {}})
    return b"".join(e["Records"]["Payload"] for e in answer["Payload"] if "Records" in e)


def served_from_cache(c, backend, bucket, key, read=get_bytes, want=None):
    """Reads bucket/key with `read` (a GET unless given) after zeroing the
    backend's data file underneath (same size, same recorded ETag): true when
    the client still reads the object's own bytes (or `want`), which only the
    cache drive holds then."""
    data_file = os.path.join(backend, bucket, key)
    original = read_file(data_file)
    with open(data_file, "wb") as f:
        f.write(bytes(len(original)))
    try:
        return read(c, bucket, key) == (original if want is None else want)
    finally:
        with open(data_file, "wb") as f:
            f.write(original)


def case_fs_backend(binary, work):
    os.makedirs(work)
    backend = os.path.join(work, "fs")
    drives = [os.path.join(work, "cache1"), os.path.join(work, "cache2")]
    server = Server(binary, [backend], work, env=cache_env(drives))
    try:
        server.wait_ready()
        c = Clients(server, work)
        s = scrape(server)
        check(s.get("vorex_disk_cache_storage_bytes", 0) > 0, f"cache gauges: {s}")
        check("vorex_disk_cache_storage_free_bytes" in s, "no free-bytes cache gauge")

        c.aws("s3", "mb", "s3://cached")
        src = os.path.join(work, "obj.bin")
        write_random(src, 3 * MIB + 5)
        c.aws("s3", "cp", src, "s3://cached/dir/obj.bin")
        held = copies(drives, "cached", "dir/obj.bin")
        check(len(held) == 1, f"the upload is on one cache drive: {held}")
        check(read_file(os.path.join(held[0], "cached", "dir/obj.bin")) == read_file(src), "copy differs")

        out = os.path.join(work, "out.bin")
        c.aws("s3", "cp", "s3://cached/dir/obj.bin", out)
        check(read_file(out) == read_file(src), "GET after the upload")
        check(served_from_cache(c, backend, "cached", "dir/obj.bin"), "the GET was not served from the cache")

        # An upload without a Content-MD5 (boto3) is served from the cache too.
        c.boto.put_object(Bucket="cached", Key="plain", Body=b"no digest sent" * 1000)
        check(copies(drives, "cached", "plain"), "the boto3 upload has no copy")
        check(served_from_cache(c, backend, "cached", "plain"), "the boto3 upload was not served from the cache")

        # S3 Select reads the object through the cache as well.
        rows = b"".join(b"%d,row %d\n" % (i, i) for i in range(500))
        c.boto.put_object(Bucket="cached", Key="rows.csv", Body=rows)
        check(select_all(c, "cached", "rows.csv") == rows, "select over the upload")
        check(served_from_cache(c, backend, "cached", "rows.csv", read=select_all, want=rows),
              "the select was not served from the cache")

        # An overwrite through the server replaces the copy.
        write_random(src, 2 * MIB)
        c.aws("s3", "cp", src, "s3://cached/dir/obj.bin")
        check(get_bytes(c, "cached", "dir/obj.bin") == read_file(src), "overwrite not read back")
        check(read_file(os.path.join(held[0], "cached", "dir/obj.bin")) == read_file(src), "copy not replaced")

        # "no-store" goes to the backend alone and drops the older copy.
        c.boto.put_object(Bucket="cached", Key="dir/obj.bin", Body=b"private", CacheControl="no-store")
        check(not copies(drives, "cached", "dir/obj.bin"), "a no-store object kept a copy")
        check(get_bytes(c, "cached", "dir/obj.bin") == b"private", "no-store object read back wrong")
        check(not copies(drives, "cached", "dir/obj.bin"), "a no-store object was copied on read")

        # A miss fills the cache; a client that closes early leaves nothing.
        write_random(src, 8 * MIB)
        c.aws("s3", "cp", src, "s3://cached/big.bin")
        for d in copies(drives, "cached", "big.bin"):
            os.remove(os.path.join(d, "cached", "big.bin"))
            shutil.rmtree(os.path.join(d, ".vorex.sys", "buckets", "cached", "big.bin"), ignore_errors=True)
        body = c.boto.get_object(Bucket="cached", Key="big.bin")["Body"]
        check(len(body.read(MIB)) == MIB, "short first read")
        body.close()
        wait_until("the abandoned fill to end", lambda: not tmp_files(drives))
        check(not copies(drives, "cached", "big.bin"), "an early close left a copy")
        check(get_bytes(c, "cached", "big.bin") == read_file(src), "full GET after the early close")

        # The fill commits its copy once the backend's end is read, which may
        # be after the client has its last byte; a GET that came while the
        # abandoned fill was still winding down goes to the backend alone, so
        # the next full GET fills.
        def filled():
            if len(copies(drives, "cached", "big.bin")) == 1:
                return True
            check(get_bytes(c, "cached", "big.bin") == read_file(src), "full GET while waiting for the fill")
            return False

        wait_until("a full GET to fill the cache", filled)
        check(served_from_cache(c, backend, "cached", "big.bin"), "the GET after the fill missed the cache")

        # A delete through the server removes the copy.
        c.aws("s3", "rm", "s3://cached/big.bin")
        check(not copies(drives, "cached", "big.bin"), "the delete left the copy")
        code, _, _ = c.aws("s3api", "head-object", "--bucket", "cached", "--key", "big.bin", expect_ok=False)
        check(code != 0, "a deleted object still answers HEAD")
    finally:
        server.kill()
        if sys.exc_info()[0] is not None:
            print("---- server output ----\n" + server.output(), flush=True)


def case_four_drives_taken_away(binary, work):
    os.makedirs(work)
    dirs = [os.path.join(work, f"xl{i}") for i in range(4)]
    drives = [os.path.join(work, "xlcache")]
    server = Server(binary, dirs, work, env=cache_env(drives))
    try:
        server.wait_ready()
        c = Clients(server, work)
        c.aws("s3", "mb", "s3://quorum")
        c.boto.put_object(Bucket="quorum", Key="kept", Body=b"cached before the drives went")
        check(copies(drives, "quorum", "kept"), "the upload has no copy")
        check(get_bytes(c, "quorum", "kept") == b"cached before the drives went", "GET before")
        for d in dirs[1:]:
            shutil.rmtree(d)
        # The backend answers with its own error (here the quorum lock's
        # SlowDown), which is not one that means "backend down": the client
        # gets that error, never bytes from elsewhere, and the copy stays.
        try:
            got = get_bytes(c, "quorum", "kept")
            raise Failure(f"served {got!r} although the backend did not report itself down")
        except botocore.exceptions.ClientError as e:
            code = e.response.get("Error", {}).get("Code", "")
            check(code not in ("XVorexBackendDown", "NoSuchKey"), f"unexpected error {code}")
        check(copies(drives, "quorum", "kept"), "the copy was removed on a backend error")
    finally:
        server.kill()
        if sys.exc_info()[0] is not None:
            print("---- server output ----\n" + server.output(), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorex-e2e-cache-")
    runner = Runner()
    try:
        runner.case("single directory with two cache drives: uploads, hits, overwrite, no-store, early close, delete",
                    case_fs_backend, a.vorex, os.path.join(work, "fs-case"))
        runner.case("4 drives, three taken away: a cached object is answered by the cache's rules",
                    case_four_drives_taken_away, a.vorex, os.path.join(work, "xl-case"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
