#!/usr/bin/python3
"""Signs requests with Debian's python3-botocore, for comparison with our signers.

Reads one JSON request per line on stdin and writes one JSON answer per line.
Every request names its "kind", the keys ("access", "secret", "token") and the
signing time ("time", ISO 8601 basic form). Paths come decoded and query
parameters as decoded [name, value] pairs, so that botocore encodes them its
own way.

Where the client's conventions differ from botocore's defaults the script
follows the client: "Content-Type", "Content-Length" and "User-Agent" are never
signed by the V4 header and presign signers, and a request without an
"X-Amz-Content-Sha256" header signs "UNSIGNED-PAYLOAD". botocore has no chunk
signer, so chunk signatures are computed here from the published chunk string.
"""
import base64
import hashlib
import hmac
import json
import sys
from urllib.parse import quote, urlsplit

from botocore.auth import HmacV1Auth, HmacV1QueryAuth, S3SigV4Auth, S3SigV4QueryAuth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

V4_SKIPPED = {"authorization", "content-type", "content-length", "user-agent"}
STREAMING_SKIPPED = {"authorization", "content-type", "user-agent"}


def creds(r):
    return Credentials(r["access"], r["secret"], r.get("token") or None)


def url_of(r, with_query=True):
    url = r["scheme"] + "://" + r["host"] + quote(r["path"], safe="/~")
    if with_query and r.get("query"):
        url += "?" + r["query"]
    return url


def aws_request(r, skipped):
    req = AWSRequest(method=r["method"], url=url_of(r, with_query=False))
    for name, value in r.get("headers", []):
        if name.lower() not in skipped:
            req.headers[name] = value
    if r.get("hostHeader"):
        req.headers["Host"] = r["hostHeader"]
    req.params = [tuple(p) for p in r.get("params", [])]
    req.context["timestamp"] = r["time"]
    return req


def sign_v4(r, skipped):
    auth = S3SigV4Auth(creds(r), "s3", r["region"])
    req = aws_request(r, skipped)
    if "X-Amz-Content-SHA256" not in req.headers:
        auth.payload = lambda _req: "UNSIGNED-PAYLOAD"
    canonical = auth.canonical_request(req)
    sts = auth.string_to_sign(req, canonical)
    sig = auth.signature(sts, req)
    signed = auth.signed_headers(auth.headers_to_sign(req))
    return {
        "authorization": "AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s"
        % (auth.scope(req), signed, sig),
        "signature": sig,
        "canonical": canonical,
    }


def chunk_signatures(r, seed):
    day = r["time"][:8]
    key = ("AWS4" + r["secret"]).encode()
    for part in (day, r["region"], "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    scope = "/".join((day, r["region"], "s3", "aws4_request"))
    empty = hashlib.sha256(b"").hexdigest()
    prev, out = seed, []
    for chunk in [bytes.fromhex(c) for c in r["chunks"]]:
        sts = "\n".join(("AWS4-HMAC-SHA256-PAYLOAD", r["time"], scope, prev, empty, hashlib.sha256(chunk).hexdigest()))
        prev = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
        out.append(prev)
    return out


def presign_v4(r):
    auth = S3SigV4QueryAuth(creds(r), "s3", r["region"], expires=r["expires"])
    req = aws_request(r, V4_SKIPPED)
    auth._modify_request_before_signing(req)
    canonical = auth.canonical_request(req)
    sig = auth.signature(auth.string_to_sign(req, canonical), req)
    auth._inject_signature_to_request(req, sig)
    return {"url": req.url, "signature": sig}


def v2_request(r, date):
    auth = HmacV1QueryAuth(creds(r), expires=0) if r["kind"] == "presign2" else HmacV1Auth(creds(r))
    auth._get_date = lambda: date
    req = AWSRequest(method=r["method"], url=url_of(r))
    for name, value in r.get("headers", []):
        req.headers[name] = value
    if r.get("authPath"):
        req.auth_path = r["authPath"]
    return auth, req


def sign_v2(r):
    auth, req = v2_request(r, r["date"])
    split = urlsplit(req.url)
    sig = auth.get_signature(req.method, split, req.headers, auth_path=req.auth_path)
    return {"signature": sig, "stringToSign": auth.canonical_string(req.method, split, req.headers, auth_path=req.auth_path)}


def main():
    for line in sys.stdin:
        r = json.loads(line)
        kind = r["kind"]
        if kind == "v4":
            out = sign_v4(r, V4_SKIPPED)
        elif kind == "stream":
            out = sign_v4(r, STREAMING_SKIPPED)
            out["chunks"] = chunk_signatures(r, out["signature"])
        elif kind == "presign4":
            out = presign_v4(r)
        elif kind in ("v2", "presign2"):
            out = sign_v2(r)
        elif kind == "post4":
            auth = SigV4Auth(creds(r), "s3", r["region"])
            req = AWSRequest(method="POST", url="http://unused/")
            req.context["timestamp"] = r["time"]
            out = {"signature": auth.signature(r["policy"], req)}
        elif kind == "post2":
            out = {"signature": HmacV1Auth(creds(r)).sign_string(r["policy"])}
        else:
            out = {"error": "unknown kind " + kind}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
