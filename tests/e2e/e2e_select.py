#!/usr/bin/env python3
"""SelectObjectContent of the real `vorex` binary, read by the real clients.

One server over HTTPS (a self-signed certificate made with openssl, so that
SSE-C keys may travel) on a free loopback port over a temporary directory.
boto3's `select_object_content` and awscli's `s3api select-object-content`
decode the event stream themselves, checking its framing and CRCs, so every
answer read here has passed a decoder that is not ours.

  e2e_select.py --vorex PATH
"""

import argparse
import bz2
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import (ACCESS_KEY, CLIENT_TIMEOUT, REGION, SECRET_KEY, START_TIMEOUT,  # noqa: E402
                         Clients, Failure, Runner, Server, check, free_port)

BUCKET = "select"
PEOPLE = b'name,age,city\nana,31,Oslo\nbo,25,"Rio, BR"\ncy,40,Lima\n'


def tls_server(binary, work):
    certs = os.path.join(work, "certs")
    os.makedirs(os.path.join(certs, "CAs"), exist_ok=True)
    crt, key = os.path.join(certs, "public.crt"), os.path.join(certs, "private.key")
    p = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", crt], capture_output=True, timeout=60)
    check(p.returncode == 0, f"openssl: {p.stderr.decode(errors='replace')}")
    server = Server(binary, ["--certs-dir", certs, os.path.join(work, "data")], work, port=free_port())
    server.endpoint = f"https://{server.addr}"
    deadline = time.time() + START_TIMEOUT
    while server.endpoint not in server.output():
        if server.proc.poll() is not None:
            raise Failure(f"server exited with {server.proc.returncode}:\n{server.output()}")
        check(time.time() < deadline, f"server did not start:\n{server.output()}")
        time.sleep(0.2)
    return server, crt


class Select:
    def __init__(self, server, crt, work):
        import boto3
        from botocore.config import Config
        self.s3 = boto3.client("s3", endpoint_url=server.endpoint, aws_access_key_id=ACCESS_KEY,
                               aws_secret_access_key=SECRET_KEY, region_name=REGION, verify=crt,
                               config=Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                                             connect_timeout=10, read_timeout=CLIENT_TIMEOUT,
                                             retries={"max_attempts": 1}))
        self.clients = Clients(server, work)
        self.crt = crt
        self.work = work

    def put(self, key, body, **kw):
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=body, **kw)

    def run(self, key, expr, inp, out, **kw):
        """The events of one select: (records bytes, [event names], stats, error)."""
        resp = self.s3.select_object_content(Bucket=BUCKET, Key=key, Expression=expr, ExpressionType="SQL",
                                             InputSerialization=inp, OutputSerialization=out, **kw)
        records, names, stats = b"", [], None
        for ev in resp["Payload"]:
            name = next(iter(ev))
            if name == "Records":
                records += ev["Records"]["Payload"]
            elif name != "Cont":
                names.append(name)
            if name == "Stats":
                stats = ev["Stats"]["Details"]
        return records, names, stats

    def error_code(self, fn):
        from botocore.exceptions import ClientError, EventStreamError
        try:
            fn()
        except (ClientError, EventStreamError) as e:
            return e.response["Error"]["Code"], e.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
        raise Failure("the select did not fail")


def case_csv(c):
    c.put("people.csv", PEOPLE)
    c.put("people.csv.gz", gzip.compress(PEOPLE))
    c.put("people.csv.bz2", bz2.compress(PEOPLE))
    expr = "SELECT s.name, s.city FROM S3Object s WHERE CAST(s.age AS INT) > 30"
    for key, comp in (("people.csv", "NONE"), ("people.csv.gz", "GZIP"), ("people.csv.bz2", "BZIP2")):
        rec, names, stats = c.run(key, expr, {"CSV": {"FileHeaderInfo": "USE"}, "CompressionType": comp},
                                  {"CSV": {}})
        check(rec == b"ana,Oslo\ncy,Lima\n", f"{comp}: records {rec!r}")
        check(names == ["Stats", "End"], f"{comp}: events {names}")
        check(stats["BytesProcessed"] == len(PEOPLE) and stats["BytesReturned"] == len(rec), f"{comp}: {stats}")
    rec, _, _ = c.run("people.csv", "SELECT * FROM S3Object", {"CSV": {"FileHeaderInfo": "USE"}}, {"JSON": {}})
    lines = [json.loads(line) for line in rec.decode().splitlines()]
    check(lines[1] == {"name": "bo", "age": "25", "city": "Rio, BR"}, f"JSON output {lines}")
    # IGNORE names fields by position, NONE reads the header as a record.
    rec, _, _ = c.run("people.csv", "SELECT s._1 FROM S3Object s", {"CSV": {"FileHeaderInfo": "IGNORE"}}, {"CSV": {}})
    check(rec == b"ana\nbo\ncy\n", f"IGNORE: {rec!r}")
    rec, _, _ = c.run("people.csv", "SELECT COUNT(*) FROM S3Object", {"CSV": {"FileHeaderInfo": "NONE"}}, {"CSV": {}})
    check(rec == b"4\n", f"NONE count: {rec!r}")


def case_delimiters(c):
    c.put("semi.csv", b'a;b\r\n1;"x;y"\r\n2;"say ""hi"""\r\n')
    rec, _, _ = c.run("semi.csv", "SELECT s.b, s.a FROM S3Object s",
                      {"CSV": {"FileHeaderInfo": "USE", "FieldDelimiter": ";", "RecordDelimiter": "\r\n"}},
                      {"CSV": {"FieldDelimiter": "|", "RecordDelimiter": "\n", "QuoteFields": "ALWAYS"}})
    check(rec == b'x;y|1\n"say ""hi"""|2\n', f"records {rec!r}")


def case_json(c):
    c.put("lines.json", b'{"id":1,"tags":{"a":true}}\n{"id":2,"tags":{"a":false}}\n')
    rec, names, _ = c.run("lines.json", "SELECT s.id FROM S3Object s WHERE s.tags.a = true",
                          {"JSON": {"Type": "LINES"}}, {"JSON": {}})
    check(rec == b'{"id":1}\n', f"LINES: {rec!r}")
    c.put("doc.json", b'{\n  "items": [{"n": "x"}, {"n": "y"}]\n}\n')
    rec, _, _ = c.run("doc.json", "SELECT s.items[1].n FROM S3Object s", {"JSON": {"Type": "DOCUMENT"}},
                      {"CSV": {}})
    check(rec == b"y\n", f"DOCUMENT: {rec!r}")
    # A FROM path replaces each record by what it selects.
    rec, _, _ = c.run("doc.json", "SELECT s.n FROM S3Object[*].items[0] s", {"JSON": {"Type": "DOCUMENT"}},
                      {"JSON": {}})
    check(rec == b'{"n":"x"}\n', f"FROM path: {rec!r}")


def case_empty_result(c):
    rec, names, stats = c.run("people.csv", "SELECT * FROM S3Object s WHERE s.name = 'nobody'",
                              {"CSV": {"FileHeaderInfo": "USE"}}, {"CSV": {}})
    check(rec == b"" and names == ["Stats", "End"], f"{rec!r} {names}")
    check(stats["BytesReturned"] == 0, f"stats {stats}")


def case_errors(c):
    c.put("notgz.csv", PEOPLE)
    code, status = c.error_code(lambda: c.run("notgz.csv", "SELECT * FROM S3Object",
                                              {"CSV": {}, "CompressionType": "GZIP"}, {"CSV": {}}))
    check((code, status) == ("TruncatedInput", 400), f"bad gzip: {code} {status}")
    code, status = c.error_code(lambda: c.run("people.csv", "SELECT * FROM S3Object WHERE",
                                              {"CSV": {}}, {"CSV": {}}))
    check(code == "ParseSelectFailure" and status == 400, f"bad SQL: {code} {status}")
    code, status = c.error_code(lambda: c.run("missing.csv", "SELECT * FROM S3Object", {"CSV": {}}, {"CSV": {}}))
    check((code, status) == ("NoSuchKey", 404), f"missing key: {code} {status}")

    def add_range(request, **kwargs):
        request.headers["Range"] = "bytes=0-10"
    c.s3.meta.events.register("before-sign.s3.SelectObjectContent", add_range)
    try:
        code, status = c.error_code(lambda: c.run("people.csv", "SELECT * FROM S3Object", {"CSV": {}}, {"CSV": {}}))
    finally:
        c.s3.meta.events.unregister("before-sign.s3.SelectObjectContent", add_range)
    check((code, status) == ("UnsupportedRangeHeader", 400), f"Range: {code} {status}")
    # A record over 1 MiB ends the stream with an error event.
    c.put("big.csv", b"a\n" + b"x" * (1024 * 1024 + 1) + b"\n")
    code, _ = c.error_code(lambda: c.run("big.csv", "SELECT COUNT(*) FROM S3Object", {"CSV": {}}, {"CSV": {}}))
    check(code == "OverMaxRecordSize", f"big record: {code}")


def case_sse_c(c):
    key = os.urandom(32)
    sse = {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": key}
    c.put("secret.csv", PEOPLE, **sse)
    rec, names, _ = c.run("secret.csv", "SELECT s.name FROM S3Object s", {"CSV": {"FileHeaderInfo": "USE"}},
                          {"CSV": {}}, **sse)
    check(rec == b"ana\nbo\ncy\n" and names == ["Stats", "End"], f"SSE-C: {rec!r} {names}")
    code, status = c.error_code(lambda: c.run("secret.csv", "SELECT * FROM S3Object", {"CSV": {}}, {"CSV": {}}))
    check(status == 400, f"SSE-C without its key: {code} {status}")


def case_parquet(c):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parquet", "testdata", "plain.parquet")
    with open(path, "rb") as f:
        c.put("plain.parquet", f.read())
    rec, names, stats = c.run("plain.parquet", "SELECT s.id, s.name FROM S3Object s LIMIT 2", {"Parquet": {}},
                              {"JSON": {}})
    check(rec == b'{"id":1,"name":"alpha"}\n{"id":2,"name":null}\n', f"Parquet records {rec!r}")
    check(names == ["Stats", "End"] and stats["BytesScanned"] == -1 and stats["BytesProcessed"] == -1,
          f"Parquet stats {names} {stats}")
    code, status = c.error_code(lambda: c.run("plain.parquet", "SELECT * FROM S3Object",
                                              {"Parquet": {}, "CompressionType": "GZIP"}, {"CSV": {}}))
    check((code, status) == ("InvalidRequestParameter", 400), f"Parquet with GZIP: {code} {status}")


def case_awscli(c):
    out = os.path.join(c.work, "aws-select.out")
    args = ["/usr/bin/aws", "--endpoint-url", c.clients.server.endpoint, "--no-cli-pager", "--ca-bundle", c.crt,
            "s3api", "select-object-content", "--bucket", BUCKET, "--key", "people.csv.gz",
            "--expression", "SELECT s.city FROM S3Object s WHERE s.name <> 'bo'", "--expression-type", "SQL",
            "--input-serialization", '{"CSV": {"FileHeaderInfo": "USE"}, "CompressionType": "GZIP"}',
            "--output-serialization", '{"JSON": {}}', out]
    c.clients.run(args)
    with open(out, "rb") as f:
        got = f.read()
    check(got == b'{"city":"Oslo"}\n{"city":"Lima"}\n', f"awscli output {got!r}")


CASES = [
    ("CSV objects plain, gzip and bzip2 with USE, IGNORE and NONE headers, CSV and JSON output", case_csv),
    ("custom field and record delimiters with quoted fields", case_delimiters),
    ("JSON objects as LINES and DOCUMENT", case_json),
    ("a query without rows gives Stats with nothing returned, then End", case_empty_result),
    ("errors before the stream as XML, during the stream as an error event", case_errors),
    ("an SSE-C object is selected with its key", case_sse_c),
    ("a Parquet object read by ranges; its Stats know no byte counts", case_parquet),
    ("awscli s3api select-object-content", case_awscli),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorex-e2e-select-")
    runner = Runner()
    server = None
    try:
        server, crt = tls_server(a.vorex, work)
        c = Select(server, crt, work)
        c.s3.create_bucket(Bucket=BUCKET)
        for name, fn in CASES:
            runner.case(name, fn, c)
    finally:
        if server:
            if runner.failed:
                print("---- server output ----\n" + server.output(), flush=True)
            server.kill()
        shutil.rmtree(work, ignore_errors=True)
    passed = len(CASES) - len(runner.failed) - len(runner.skipped)
    print(f"{passed} passed, {len(runner.failed)} failed, {len(runner.skipped)} skipped", flush=True)
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
