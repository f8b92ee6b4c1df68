#!/usr/bin/env python3
"""The browser's file routes of the real `vorex` binary, driven with curl and unzip.

One server on a temporary directory with a master key (SSE-S3) and compression of
".txt" objects: uploads with a bearer token read back byte-equal through S3 (boto3),
downloads with a URL token, anonymous reads and writes decided by the bucket policy,
the page and its files (compressed when asked), ZIP downloads of plain, compressed,
SSE-S3 and encrypted multipart objects, a ZIP64 archive over a sparse object larger
than 4 GiB, and presigned links.

  e2e_browser_files.py --vorex PATH
"""

import argparse
import gzip
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_browser_api import login, result, rpc  # noqa: E402
from e2e_clients import ACCESS_KEY, SECRET_KEY, Clients, Failure, Runner, Server, check, master_key_env  # noqa: E402

CURL_TIMEOUT = "600"
# The reserved-bucket guard lets only browsers (and RPC calls) reach the paths under /vorex.
BROWSER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) vorex-e2e"
AUTH_FAILED = "Authentication failed, check your access credentials"


def curl(*args, agent=BROWSER_AGENT):
    """(HTTP status, body bytes, header text) of one curl call."""
    fd, head = tempfile.mkstemp(prefix="curl-head-")
    os.close(fd)
    fd, body = tempfile.mkstemp(prefix="curl-body-")
    os.close(fd)
    try:
        cmd = ["curl", "-sS", "--max-time", CURL_TIMEOUT, "-A", agent, "-D", head, "-o", body,
               "-w", "%{http_code}"] + list(args)
        p = subprocess.run(cmd, capture_output=True, timeout=int(CURL_TIMEOUT) + 30)
        check(p.returncode == 0, f"curl {args} failed: {p.stderr.decode(errors='replace')}")
        with open(body, "rb") as f:
            out = f.read()
        with open(head, "rb") as f:
            headers = f.read().decode(errors="replace")
        return int(p.stdout.decode() or 0), out, headers
    finally:
        os.unlink(head)
        os.unlink(body)


def header(headers, name):
    for line in headers.splitlines():
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


def random_file(path, size, seed):
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(size))
    return path


class Ctx:
    def __init__(self, server, work):
        self.server = server
        self.work = work
        self.base = server.endpoint
        self.clients = Clients(server, work)
        self.s3 = self.clients.boto
        self.token = login(server, ACCESS_KEY, SECRET_KEY)

    def url_token(self):
        return result(self.server, "Web.CreateURLToken", token=self.token)["token"]

    def upload(self, bucket, name, path, *extra):
        return curl("-T", path, "-H", "Authorization: Bearer " + self.token, *extra,
                    f"{self.base}/vorex/upload/{bucket}/{name}")

    def read_s3(self, bucket, name):
        return self.s3.get_object(Bucket=bucket, Key=name)["Body"].read()

    def zip(self, body, token=None, out=None):
        out = out or os.path.join(self.work, "z.zip")
        tok = self.url_token() if token is None else token
        status, data, _ = curl("-X", "POST", f"{self.base}/vorex/zip?token={tok}", "-d", json.dumps(body))
        with open(out, "wb") as f:
            f.write(data)
        return status, out


def unzip_test(path):
    p = subprocess.run(["unzip", "-t", path], capture_output=True, timeout=900)
    check(p.returncode == 0, f"unzip -t {path}: {p.stdout.decode(errors='replace')} {p.stderr.decode(errors='replace')}")
    return p.stdout.decode(errors="replace")


def unzip_member(path, name):
    p = subprocess.run(["unzip", "-p", path, name], capture_output=True, timeout=300)
    check(p.returncode == 0, f"unzip -p {name}: {p.stderr.decode(errors='replace')}")
    return p.stdout


def case_upload_and_download(c):
    c.s3.create_bucket(Bucket="files")
    src = random_file(os.path.join(c.work, "f.bin"), 3 * 1024 * 1024 + 17, 1)
    status, body, _ = c.upload("files", "dir/f.bin", src)
    check(status == 200 and body == b"", f"upload: {status} {body!r}")
    with open(src, "rb") as f:
        want = f.read()
    check(c.read_s3("files", "dir/f.bin") == want, "the uploaded object reads back through S3")

    status, body, headers = curl(f"{c.base}/vorex/download/files/dir/f.bin?token={c.url_token()}")
    check(status == 200 and body == want, f"download: {status}, {len(body)} bytes")
    check(header(headers, "Content-Disposition") == 'attachment; filename="f.bin"', headers)
    # A Range header changes nothing; a response- override replaces its header.
    status, body, headers = curl("-H", "Range: bytes=0-9",
                                 f"{c.base}/vorex/download/files/dir/f.bin?token={c.url_token()}"
                                 "&response-content-disposition=inline")
    check(status == 200 and body == want and header(headers, "Content-Disposition") == "inline",
          f"ranged download: {status} {len(body)} {headers}")

    # An empty object, and the login token in place of a URL token.
    empty = os.path.join(c.work, "empty")
    open(empty, "wb").close()
    check(c.upload("files", "empty", empty)[0] == 200, "empty upload")
    status, body, _ = curl(f"{c.base}/vorex/download/files/empty?token={c.token}")
    check(status == 200 and body == b"", f"empty download: {status} {body!r}")

    # Chunked, without a declared length.
    status, body, _ = curl("-X", "PUT", "-H", "Transfer-Encoding: chunked", "-H", "Authorization: Bearer " + c.token,
                           "--data-binary", "@" + src, f"{c.base}/vorex/upload/files/chunked")
    check(status == 400 and body == b"Data size is unspecified", f"chunked upload: {status} {body!r}")

    for bucket in ("vorex", "ab"):
        status, body, _ = c.upload(bucket, "o", src)
        check(status == 400 and body == b"The specified bucket is not valid", f"bucket {bucket}: {status} {body!r}")
    status, body, _ = c.upload("no-such-bucket", "o", src)
    check(status == 404 and body == b"The specified bucket does not exist", f"missing bucket: {status} {body!r}")
    status, body, _ = curl(f"{c.base}/vorex/download/files/missing?token={c.url_token()}")
    check(status == 404 and body == b"The specified key does not exist.", f"missing object: {status} {body!r}")
    # Not a browser: the reserved bucket's guard answers first.
    status, body, _ = curl(f"{c.base}/vorex/download/files/dir/f.bin?token={c.url_token()}", agent="curl/7.88")
    check(status == 403 and b"AllAccessDisabled" in body, f"a download by a non-browser: {status} {body[:80]!r}")


def case_anonymous_and_tokens(c):
    c.s3.create_bucket(Bucket="pub")
    src = random_file(os.path.join(c.work, "p.bin"), 1000, 2)
    status, body, _ = curl("-T", src, f"{c.base}/vorex/upload/pub/in/p.bin")
    check(status == 403 and body.decode() == AUTH_FAILED, f"anonymous upload without a policy: {status} {body!r}")
    check(c.upload("pub", "out/p.bin", src)[0] == 200, "upload by the owner")
    status, body, _ = curl(f"{c.base}/vorex/download/pub/out/p.bin?token=")
    check(status == 403 and body.decode() == AUTH_FAILED, f"anonymous download without a policy: {status} {body!r}")

    policy = {"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"],
         "Resource": ["arn:aws:s3:::pub/out/*"]},
        {"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:PutObject"],
         "Resource": ["arn:aws:s3:::pub/in/*"]}]}
    c.s3.put_bucket_policy(Bucket="pub", Policy=json.dumps(policy))
    status, body, _ = curl(f"{c.base}/vorex/download/pub/out/p.bin?token=")
    with open(src, "rb") as f:
        want = f.read()
    check(status == 200 and body == want, f"anonymous download with a policy: {status}")
    status, _, _ = curl("-T", src, f"{c.base}/vorex/upload/pub/in/p.bin")
    check(status == 200, f"anonymous upload with a policy: {status}")
    check(c.read_s3("pub", "in/p.bin") == want, "anonymous upload reads back")

    # A forged token is never taken for anonymous, even on a public bucket.
    forged = c.url_token()[:-4] + "AAAA"
    status, body, _ = curl(f"{c.base}/vorex/download/pub/out/p.bin?token={forged}")
    check(status in (403, 500) and body != want, f"forged URL token: {status} {body[:100]!r}")
    # A route without its "token" key is no download.
    status, body, _ = curl(f"{c.base}/vorex/download/pub/out/p.bin")
    check(status == 200 and body.startswith(b"<!DOCTYPE html>"), f"download without token key: {status}")


def case_page_and_files(c):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "browser", "production")
    with open(os.path.join(root, "index.html"), "rb") as f:
        page = f.read()
    with open(os.path.join(root, "loader.css"), "rb") as f:
        css = f.read()
    for path in ("/vorex/", "/vorex/anything/at/all", "/vorex/index.html"):
        status, body, headers = curl(c.base + path)
        check(status == 200 and body == page, f"{path}: {status}")
        check(header(headers, "Content-Type").startswith("text/html"), headers)
    check(b"2019-07-02T18:48:01Z" in page, "the page carries the interface version")
    status, body, headers = curl("-H", "Accept-Encoding: gzip", c.base + "/vorex/loader.css")
    check(status == 200 and header(headers, "Content-Encoding") == "gzip", f"gzip: {status} {headers}")
    check(gzip.decompress(body) == css, "the gzip answer is the style sheet")
    status, body, headers = curl(c.base + "/vorex/loader.css")
    check(status == 200 and body == css and header(headers, "Content-Encoding") is None, "plain style sheet")
    status, _, _ = curl(c.base + "/vorex/favicon.ico")
    check(status == 404, f"favicon.ico: {status}")


def case_zip(c):
    c.s3.create_bucket(Bucket="zip-bucket")
    put = {}
    for name, size, seed in (("photos/a.jpg", 70000, 3), ("photos/2019/b.jpg", 1, 4), ("photos/2019/x/c.jpg", 0, 5),
                             ("photos/other.jpg", 10, 6), ("photos/2019/ünï.jpg", 5, 7)):
        path = random_file(os.path.join(c.work, "obj"), size, seed)
        with open(path, "rb") as f:
            put[name] = f.read()
        c.s3.put_object(Bucket="zip-bucket", Key=name, Body=put[name])
    status, path = c.zip({"bucketname": "zip-bucket", "prefix": "photos", "objects": ["a.jpg", "2019/"]})
    check(status == 200, f"zip: {status}")
    unzip_test(path)
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
    check(names == ["a.jpg", "2019/b.jpg", "2019/x/c.jpg", "2019/ünï.jpg"], f"entry names {names}")
    with zipfile.ZipFile(path) as z:
        for entry, key in (("a.jpg", "photos/a.jpg"), ("2019/b.jpg", "photos/2019/b.jpg"),
                           ("2019/ünï.jpg", "photos/2019/ünï.jpg")):
            check(z.read(entry) == put[key], f"{entry} unzips to its bytes")
    check(unzip_member(path, "a.jpg") == put["photos/a.jpg"], "unzip -p a.jpg")

    # A selection whose only object is missing: an empty archive.
    status, path = c.zip({"bucketname": "zip-bucket", "prefix": "photos/", "objects": ["none.jpg"]})
    check(status == 200 and os.path.getsize(path) == 22, f"empty archive: {status} {os.path.getsize(path)}")
    status, path = c.zip({"bucketname": "zip-bucket", "prefix": "", "objects": ["x"]}, token="")
    check(status == 403, f"anonymous zip: {status}")
    status, _, _ = curl("-X", "POST", f"{c.base}/vorex/zip?token={c.url_token()}", "-d", "{\"bucketname\": ")
    check(status == 500, f"a body that is no JSON object: {status}")
    body = {"bucketname": "zip-bucket", "prefix": "", "objects": ["photos/a.jpg"], "pad": ""}
    body["pad"] = "x" * (10240 - len(json.dumps(body)))
    check(len(json.dumps(body)) == 10240, "the padded body")
    status, path = c.zip(body)
    check(status == 200 and unzip_member(path, "photos/a.jpg") == put["photos/a.jpg"],
          f"a body of 10240 bytes: {status}")
    body["pad"] += "x" * 100
    status, _ = c.zip(body)
    check(status == 500, f"a body over 10240 bytes: {status}")


def case_zip_compressed_and_encrypted(c):
    c.s3.create_bucket(Bucket="enc")
    text = ("compressible line of text\n" * 20000).encode()
    tpath = os.path.join(c.work, "t.txt")
    with open(tpath, "wb") as f:
        f.write(text)
    check(c.upload("enc", "notes.txt", tpath)[0] == 200, "compressed upload")
    head = c.s3.head_object(Bucket="enc", Key="notes.txt")
    check(head["ContentLength"] == len(text), f"compressed object's size {head['ContentLength']}")
    status, body, _ = curl(f"{c.base}/vorex/download/enc/notes.txt?token={c.url_token()}")
    check(status == 200 and body == text, "compressed object downloads decompressed")

    sse = random_file(os.path.join(c.work, "s.bin"), 200000, 7)
    status, _, headers = c.upload("enc", "sse.bin", sse, "-H", "X-Amz-Server-Side-Encryption: AES256")
    check(status == 200 and header(headers, "X-Amz-Server-Side-Encryption") == "AES256", f"SSE-S3 upload {headers}")
    with open(sse, "rb") as f:
        sse_bytes = f.read()
    check(c.read_s3("enc", "sse.bin") == sse_bytes, "SSE-S3 object reads back")
    status, body, headers = curl(f"{c.base}/vorex/download/enc/sse.bin?token={c.url_token()}")
    check(status == 200 and body == sse_bytes and header(headers, "X-Amz-Server-Side-Encryption") == "AES256",
          "SSE-S3 download")

    parts = [random_file(os.path.join(c.work, f"part{i}"), size, 10 + i) for i, size in
             enumerate((5 * 1024 * 1024, 5 * 1024 * 1024 + 3, 1000))]
    up = c.s3.create_multipart_upload(Bucket="enc", Key="multi.bin", ServerSideEncryption="AES256")
    done = []
    whole = b""
    for i, p in enumerate(parts):
        with open(p, "rb") as f:
            data = f.read()
        whole += data
        r = c.s3.upload_part(Bucket="enc", Key="multi.bin", UploadId=up["UploadId"], PartNumber=i + 1, Body=data)
        done.append({"ETag": r["ETag"], "PartNumber": i + 1})
    c.s3.complete_multipart_upload(Bucket="enc", Key="multi.bin", UploadId=up["UploadId"],
                                   MultipartUpload={"Parts": done})
    check(c.read_s3("enc", "multi.bin") == whole, "encrypted multipart object reads back")

    status, path = c.zip({"bucketname": "enc", "prefix": "", "objects": ["notes.txt", "sse.bin", "multi.bin"]})
    check(status == 200, f"zip of encrypted objects: {status}")
    unzip_test(path)
    check(unzip_member(path, "notes.txt") == text, "compressed entry")
    check(unzip_member(path, "sse.bin") == sse_bytes, "SSE-S3 entry")
    check(unzip_member(path, "multi.bin") == whole, "encrypted multipart entry")


def case_zip64(c, drive):
    c.s3.create_bucket(Bucket="big")
    c.s3.put_object(Bucket="big", Key="small", Body=b"after the big one")
    # A sparse file in the bucket's folder is an object of the single-directory backend.
    size = 4 * 1024 * 1024 * 1024 + 4097
    with open(os.path.join(drive, "big", "sparse.bin"), "wb") as f:
        f.truncate(size)
    head = c.s3.head_object(Bucket="big", Key="sparse.bin")
    check(head["ContentLength"] == size, f"sparse object size {head['ContentLength']}")
    status, path = c.zip({"bucketname": "big", "prefix": "", "objects": ["sparse.bin", "small"]},
                         out=os.path.join(c.work, "big.zip"))
    check(status == 200, f"zip64: {status}")
    out = unzip_test(path)
    check("No errors detected" in out, out)
    with zipfile.ZipFile(path) as z:
        infos = {i.filename: i for i in z.infolist()}
    check(infos["sparse.bin"].file_size == size, f"entry size {infos['sparse.bin'].file_size}")
    check(unzip_member(path, "small") == b"after the big one", "the entry after the big one")
    os.unlink(path)


def case_presigned(c):
    c.s3.create_bucket(Bucket="share")
    c.s3.put_object(Bucket="share", Key="dir/o.txt", Body=b"shared bytes")
    host = c.server.addr
    url = result(c.server, "Web.PresignedGet", {"host": host, "bucket": "share", "object": "dir/o.txt",
                                                 "expiry": 3600}, token=c.token)["url"]
    check(url.startswith(host + "/share/dir/o.txt?"), url)
    status, body, _ = curl("http://" + url)
    check(status == 200 and body == b"shared bytes", f"presigned link: {status} {body!r}")
    short = result(c.server, "Web.PresignedGet", {"host": host, "bucket": "share", "object": "dir/o.txt",
                                                   "expiry": 1}, token=c.token)["url"]
    time.sleep(2.5)  # the link's one second is over
    status, body, _ = curl("http://" + short)
    check(status == 403 and b"Request has expired" in body, f"expired link: {status} {body!r}")
    status, doc, text = rpc(
        c.server, "Web.PresignedGet", {"host": host, "bucket": "", "object": "o"}, token=c.token)
    check(doc["error"] == {"code": 0, "message": "Bucket and Object are mandatory arguments.", "data": None}, text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorex-e2e-browser-files-")
    runner = Runner()
    drive = os.path.join(work, "drive")
    server = None
    try:
        env = master_key_env()
        env.update({"VOREX_COMPRESS": "true", "VOREX_COMPRESS_EXTENSIONS": ".txt"})
        server = Server(a.vorex, [drive], work, env=env)
        server.wait_ready()
        c = Ctx(server, work)
        runner.case("upload with a bearer token, download with a URL token, refusals", case_upload_and_download, c)
        runner.case("anonymous uploads and downloads follow the bucket policy; forged tokens are refused",
                    case_anonymous_and_tokens, c)
        runner.case("the page, its files and their compression", case_page_and_files, c)
        runner.case("ZIP of files and folders relative to the prefix, empty archives, refusals", case_zip, c)
        runner.case("ZIP of compressed, SSE-S3 and encrypted multipart objects", case_zip_compressed_and_encrypted, c)
        runner.case("ZIP64 over a sparse object larger than 4 GiB", case_zip64, c, drive)
        runner.case("presigned links work until they expire", case_presigned, c)
    except Failure as e:
        runner.failed.append(f"set-up: {e}")
        print(f"FAIL  set-up: {e}", flush=True)
    finally:
        if server is not None:
            if runner.failed:
                print("---- server output ----\n" + server.output(), flush=True)
            server.kill()
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
