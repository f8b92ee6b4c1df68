#!/usr/bin/python3
"""Prints botocore's presigned GET URL for the request that our client's URL
(argv[1]) names, signed at the same moment: argv[2] endpoint, argv[3] access
key, argv[4] secret, argv[5] expiry in seconds."""
import datetime
import sys
import urllib.parse

import botocore.auth
import botocore.config
import botocore.session

ours = urllib.parse.urlsplit(sys.argv[1])
query = dict(urllib.parse.parse_qsl(ours.query))
stamp = datetime.datetime.strptime(query["X-Amz-Date"], "%Y%m%dT%H%M%SZ")


class FixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return stamp


botocore.auth.datetime.datetime = FixedDatetime
session = botocore.session.get_session()
client = session.create_client(
    "s3",
    region_name="us-east-1",
    endpoint_url=sys.argv[2],
    aws_access_key_id=sys.argv[3],
    aws_secret_access_key=sys.argv[4],
    config=botocore.config.Config(signature_version="s3v4", s3={"addressing_style": "path"}),
)
bucket, key = ours.path.lstrip("/").split("/", 1)
print(client.generate_presigned_url(
    "get_object", Params={"Bucket": bucket, "Key": urllib.parse.unquote(key)}, ExpiresIn=int(sys.argv[5])))
