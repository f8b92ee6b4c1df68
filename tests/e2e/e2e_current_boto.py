#!/usr/bin/env python3
"""Checks of a running vorex with a current boto3 (the one whose uploads carry
CRC32 checksums, as headers over HTTP and as trailers of aws-chunked bodies
over HTTPS). Run by the Python that has that boto3; started by
e2e_clients.py --suite current, which passes the endpoint and credentials.

  e2e_current_boto.py --endpoint URL --access KEY --secret KEY [--ca FILE] --bucket NAME --big FILE

Prints one line per check and exits 1 when one failed.
"""

import argparse
import hashlib
import io
import os
import sys
import time
import traceback

MIB = 1024 * 1024


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--endpoint", required=True)
    ap.add_argument("--access", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--ca")
    ap.add_argument("--bucket", required=True)
    ap.add_argument("--big", required=True)
    a = ap.parse_args()

    import boto3
    import botocore
    from boto3.s3.transfer import TransferConfig
    from botocore.config import Config

    # A read time-out well below the 60 s an unready connection would cost:
    # a stalled call fails instead of passing slowly.
    s3 = boto3.client("s3", endpoint_url=a.endpoint, aws_access_key_id=a.access, aws_secret_access_key=a.secret,
                      region_name="us-east-1", verify=a.ca or True,
                      config=Config(s3={"addressing_style": "path"}, connect_timeout=10, read_timeout=20,
                                    retries={"max_attempts": 1}))
    b = a.bucket
    failed = []

    def case(name, fn):
        start = time.time()
        try:
            fn()
            print(f"ok    boto3 {botocore.__version__} {name} ({time.time() - start:.1f} s)", flush=True)
        except Exception as e:  # one failed check must not hide the others
            failed.append(name)
            print(f"FAIL  boto3 {name}: {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()

    s3.create_bucket(Bucket=b)
    sizes = {"zero": 0, "one": 1, "five-plus-one": 5 * MIB + 1}
    blobs = {name: os.urandom(n) for name, n in sizes.items()}

    def put_and_get():
        for name, data in blobs.items():
            # bytes, and a file object the client reads as a stream (sent
            # over HTTPS as an aws-chunked body with a CRC32 trailer).
            for how, body in (("memory", data), ("stream", io.BytesIO(data))):
                key = f"{name}-{how}"
                s3.put_object(Bucket=b, Key=key, Body=body)
                got = s3.get_object(Bucket=b, Key=key)["Body"].read()
                check(got == data, f"{key}: {len(got)} bytes back, {len(data)} sent")

    def empty_then_another():
        # On one connection: the empty upload must leave it ready at once.
        s3.put_object(Bucket=b, Key="empty-first", Body=b"")
        s3.put_object(Bucket=b, Key="after-empty", Body=b"next")
        s3.put_object(Bucket=b, Key="empty-again", Body=b"")
        check(s3.get_object(Bucket=b, Key="after-empty")["Body"].read() == b"next", "upload after the empty one")

    def multipart():
        with open(a.big, "rb") as f:
            s3.upload_fileobj(f, b, "big", Config=TransferConfig(multipart_threshold=8 * MIB,
                                                                  multipart_chunksize=16 * MIB))
        head = s3.head_object(Bucket=b, Key="big")
        check(head["ContentLength"] == os.path.getsize(a.big), f"big: length {head['ContentLength']}")
        check(head["ETag"].rstrip('"').endswith("-7"), f"big: not in 7 parts: {head['ETag']}")
        want = hashlib.sha256()
        with open(a.big, "rb") as f:
            for piece in iter(lambda: f.read(MIB), b""):
                want.update(piece)
        got = hashlib.sha256()
        body = s3.get_object(Bucket=b, Key="big")["Body"]
        for piece in iter(lambda: body.read(MIB), b""):
            got.update(piece)
        check(got.digest() == want.digest(), "big: bytes differ")

    def range_and_copy():
        data = blobs["five-plus-one"]
        got = s3.get_object(Bucket=b, Key="five-plus-one-memory", Range="bytes=100-199")
        check(got["ResponseMetadata"]["HTTPStatusCode"] == 206 and got["Body"].read() == data[100:200], "range")
        s3.copy_object(Bucket=b, Key="copied", CopySource={"Bucket": b, "Key": "five-plus-one-memory"})
        check(s3.get_object(Bucket=b, Key="copied")["Body"].read() == data, "copy")

    def metadata():
        s3.put_object(Bucket=b, Key="meta", Body=b"m", Metadata={"owner": "e2e", "colour": "blue"})
        head = s3.head_object(Bucket=b, Key="meta")
        check(head["Metadata"] == {"owner": "e2e", "colour": "blue"}, f"metadata {head['Metadata']}")

    def multi_delete():
        r = s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": "copied"}, {"Key": "meta"}, {"Key": "never"}]})
        check(len(r.get("Deleted", [])) == 3 and not r.get("Errors"), f"multi-delete {r}")
        left = {o["Key"] for o in s3.list_objects_v2(Bucket=b).get("Contents", [])}
        check("copied" not in left and "meta" not in left, f"left after multi-delete: {left}")

    def wrong_checksum():
        try:
            s3.put_object(Bucket=b, Key="wrong", Body=b"hello", ChecksumCRC32="AAAAAA==")
            raise Failure("a wrong CRC32 was accepted")
        except s3.exceptions.ClientError as e:
            check(e.response["Error"]["Code"] == "BadDigest", f"wrong checksum: {e.response['Error']}")
        try:
            s3.head_object(Bucket=b, Key="wrong")
            raise Failure("the refused upload was stored")
        except s3.exceptions.ClientError as e:
            check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 404, f"refused upload: {e}")

    def lifecycle():
        try:
            s3.get_bucket_lifecycle_configuration(Bucket=b)
            raise Failure("a lifecycle configuration was answered")
        except s3.exceptions.ClientError as e:
            check(e.response["Error"]["Code"] == "NoSuchLifecycleConfiguration", f"lifecycle: {e.response}")

    for name, fn in (("PUT 0 B, 1 B, 5 MiB+1 from memory and from a stream, GET", put_and_get),
                     ("an empty object, then another upload", empty_then_another),
                     ("100 MiB multipart", multipart),
                     ("range and copy", range_and_copy),
                     ("metadata round trip", metadata),
                     ("multi-object delete", multi_delete),
                     ("a wrong checksum refused", wrong_checksum),
                     ("no lifecycle configuration", lifecycle)):
        case(name, fn)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
