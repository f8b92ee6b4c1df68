#!/usr/bin/env python3
"""The browser's JSON-RPC service of the real `vorex` binary, over HTTP.

One server on a temporary directory, started with the owner's keys in the
environment and one IAM user seeded into its meta bucket before it starts:
log in as each, read the server information with the bearer token, the
protocol's refusals, credential changes (refused for the owner whose keys
come from the environment; an IAM user's secret key changes and its old one
stops working), and tokens that were tampered with.

Then the bucket methods and the object view (making, listing and deleting
buckets, a level of more than one page, removing objects and folders) on
that server and on one of four drives, what a read-only user may not do, the
canned prefix policies as anonymous S3 clients see them, and a policy set on
one node of a two-node cluster taking effect on the other.

  e2e_browser_api.py --vorex PATH
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import (ACCESS_KEY, SECRET_KEY, Clients, Failure, Runner, Server, anonymous_status,  # noqa: E402
                         check, free_port, kill_nodes, wait_for_status)

UI_VERSION = "2019-07-02T18:48:01Z"
NO_PERMISSION = "Do not have enough permissions to access this resource"
NOT_VALID = "The specified bucket is not valid"
USER, USER_SECRET = "webuser", "web-user-secret-1"


def rpc(server, method, params=None, token=None, content_type="application/json", version="2.0", raw=None):
    """(HTTP status, decoded answer or None, body text) of one call."""
    body = raw if raw is not None else json.dumps(
        {"jsonrpc": version, "method": method, "params": [params or {}], "id": 1}).encode()
    headers = {"Content-Type": content_type}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(server.endpoint + "/vorex/webrpc", data=body, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            status, text = r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode(errors="replace")
    try:
        doc = json.loads(text) if text else None
    except ValueError:
        doc = None
    return status, doc, text


def result(server, method, params=None, token=None):
    status, doc, text = rpc(server, method, params, token)
    check(status == 200, f"{method}: HTTP {status}")
    check(doc is not None and "result" in doc and "error" not in doc, f"{method} failed: {text}")
    check(doc["result"].get("uiVersion") == UI_VERSION, f"{method}: uiVersion {doc['result'].get('uiVersion')}")
    return doc["result"]


def error(server, method, params=None, token=None):
    status, doc, text = rpc(server, method, params, token)
    check(status == 200, f"{method}: HTTP {status}")
    check(doc is not None and "error" in doc and "result" not in doc, f"{method} should fail: {text}")
    return doc["error"]["code"], doc["error"]["message"]


def refused(server, method, token):
    """A call with a token that is not good: the server's authentication gate answers 401 before the service."""
    status, _, text = rpc(server, method, token=token)
    check(status == 401, f"{method} with a bad token answered {status}: {text}")


def login(server, user, secret):
    return result(server, "Web.Login", {"username": user, "password": secret})["token"]


def case_owner(server):
    token = login(server, ACCESS_KEY, SECRET_KEY)
    info = result(server, "Web.ServerInfo", token=token)
    check(info["VorexUserInfo"] == {"isIAMUser": False}, f"user info {info['VorexUserInfo']}")
    g = info["VorexGlobalInfo"]
    check(g["isXL"] is False and g["isDistXL"] is False and g["isEnvCreds"] is True, f"global info {g}")
    check(info["VorexPlatform"].endswith("| OS: linux | Arch: amd64"), info["VorexPlatform"])
    storage = result(server, "Web.StorageInfo", token=token)["storageInfo"]
    check(storage["Backend"]["Type"] == 1 and storage["Backend"]["Sets"] is None, f"storage {storage}")
    url = result(server, "Web.CreateURLToken", token=token)["token"]
    check(url and url != token, "no URL token")
    keys = result(server, "Web.GenerateAuth", token=token)
    check(len(keys["accessKey"]) == 20 and len(keys["secretKey"]) == 40, f"generated {keys}")
    # The owner's keys come from the environment: they cannot change here.
    check(error(server, "Web.SetAuth", {"currentAccessKey": ACCESS_KEY, "currentSecretKey": SECRET_KEY,
                                        "newAccessKey": "newowner", "newSecretKey": "new-owner-secret"},
                token=token) == (0, "Changing access key and secret key not allowed"), "SetAuth by the owner")
    login(server, ACCESS_KEY, SECRET_KEY)


def case_protocol(server):
    status, doc, _ = rpc(server, "Web.ServerInfo", version="1.0")
    check(status == 200 and doc["error"]["code"] == -32600, f"jsonrpc 1.0: {status} {doc}")
    status, _, _ = rpc(server, "Web.ServerInfo", content_type="text/plain")
    check(status == 415, f"text/plain answered {status}")
    status, doc, _ = rpc(server, "", raw=b"{not json")
    check(status == 200 and doc["error"]["code"] == -32700, f"bad JSON: {status} {doc}")
    check(error(server, "Web.NoSuchMethod")[0] == -32000, "unknown method")
    status, doc, text = rpc(server, "", raw=json.dumps({"jsonrpc": "2.0", "method": "Web.ServerInfo"}).encode())
    check(status == 200 and text == "", f"a notification answered {status} {text!r}")


def case_login_refusals_and_tokens(server):
    wrong_secret = error(server, "Web.Login", {"username": ACCESS_KEY, "password": "not-the-secret"})
    unknown_user = error(server, "Web.Login", {"username": "nobody-here", "password": "not-the-secret"})
    check(wrong_secret == unknown_user == (0, "Authentication failed, check your access credentials"),
          f"a wrong secret {wrong_secret} and an unknown user {unknown_user} must look the same")
    check(error(server, "Web.Login", {"username": "ab", "password": "whatever1"})[1] ==
          "access key must be minimum 3 or more characters long", "short access key")
    token = login(server, ACCESS_KEY, SECRET_KEY)
    head, payload, sig = token.split(".")
    tampered = ".".join([head, payload, ("A" if sig[0] != "A" else "B") + sig[1:]])
    refused(server, "Web.ServerInfo", tampered)
    check(error(server, "Web.ServerInfo") == (0, "JWT token missing"), "no token")


def case_iam_user(server):
    token = login(server, USER, USER_SECRET)
    info = result(server, "Web.ServerInfo", token=token)
    check(info["VorexUserInfo"] == {"isIAMUser": True}, f"user info {info['VorexUserInfo']}")
    check(error(server, "Web.GenerateAuth", token=token) ==
          (0, "Do not have enough permissions to access this resource"), "GenerateAuth by a user")
    check(error(server, "Web.SetAuth", {"currentAccessKey": USER, "currentSecretKey": "wrong-secret-1",
                                        "newAccessKey": USER, "newSecretKey": "web-user-secret-2"},
                token=token) == (-32000, "Current access key or secret key is incorrect"), "wrong current secret")
    check(error(server, "Web.SetAuth", {"currentAccessKey": USER, "currentSecretKey": USER_SECRET,
                                        "newAccessKey": USER, "newSecretKey": "short"}, token=token) ==
          (0, "secret key must be minimum 8 or more characters long"), "short new secret")
    # The access key given is not compared for a user, and never changes.
    fresh = result(server, "Web.SetAuth", {"currentAccessKey": "ignored", "currentSecretKey": USER_SECRET,
                                           "newAccessKey": "ignored", "newSecretKey": "web-user-secret-2"},
                   token=token)
    check(fresh["peerErrMsgs"] is None and fresh["token"], f"SetAuth reply {fresh}")
    check(result(server, "Web.ServerInfo", token=fresh["token"])["VorexUserInfo"]["isIAMUser"] is True,
          "the new token")
    refused(server, "Web.ServerInfo", token)  # signed with the old secret
    check(error(server, "Web.Login", {"username": USER, "password": USER_SECRET})[0] == 0, "the old secret logs in")
    login(server, USER, "web-user-secret-2")


# ---- buckets, the object view and canned policies ------------------------------------


def put_objects(s3, bucket, keys):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=k.encode()), keys))


def keys_of(s3, bucket):
    names, token = [], None
    while True:
        kw = {"Bucket": bucket, **({"ContinuationToken": token} if token else {})}
        page = s3.list_objects_v2(**kw)
        names += [o["Key"] for o in page.get("Contents", [])]
        if not page.get("IsTruncated"):
            return sorted(names)
        token = page["NextContinuationToken"]


def case_buckets_and_objects(server, work, bucket):
    token = login(server, ACCESS_KEY, SECRET_KEY)
    s3 = Clients(server, work).boto
    result(server, "Web.MakeBucket", {"bucketName": bucket}, token)
    listed = result(server, "Web.ListBuckets", token=token)["buckets"]
    mine = [b for b in listed if b["name"] == bucket]
    check(len(mine) == 1 and mine[0]["creationDate"].endswith("Z"), f"ListBuckets {listed}")
    check(error(server, "Web.MakeBucket", {"bucketName": bucket}, token)[0] == 0, "a second MakeBucket")
    for bad in (".vorex.sys", "vorex", "Upper_Case"):
        check(error(server, "Web.MakeBucket", {"bucketName": bad}, token) == (0, NOT_VALID), f"MakeBucket {bad}")
    check(error(server, "Web.ListBuckets") == (0, "JWT token missing"), "ListBuckets without a token")

    many = [f"many/{i:05d}" for i in range(1005)]
    put_objects(s3, bucket, many + ["many/sub/z", "a.txt", "b.txt", "docs/x", "docs/sub/deep/y"])
    level = result(server, "Web.ListObjects", {"bucketName": bucket, "prefix": "many/"}, token)
    names = [o["name"] for o in level["objects"]]
    check(len(names) == 1006 and names[:1005] == many and names[-1] == "many/sub/", f"{len(names)} entries")
    folder = level["objects"][-1]
    check(folder["lastModified"] == "0001-01-01T00:00:00Z" and folder["size"] == 0 and folder["contentType"] == "",
          f"folder entry {folder}")
    check(level["objects"][0]["size"] == len(many[0]) and level["writable"] is True, f"first entry {level['objects'][0]}")
    again = result(server, "Web.ListObjects", {"bucketName": bucket, "prefix": "many/", "marker": "many/00500"}, token)
    check(again["objects"] == level["objects"], "a marker changed the listing")
    top = [o["name"] for o in result(server, "Web.ListObjects", {"bucketName": bucket}, token)["objects"]]
    check(top == ["a.txt", "b.txt", "docs/", "many/"], f"top level {top}")
    check(error(server, "Web.ListObjects", {"bucketName": bucket}) == (-32000, NO_PERMISSION),
          "an anonymous listing without a policy")

    check(error(server, "Web.RemoveObject", {"bucketname": bucket, "objects": []}, token) ==
          (0, "Invalid arguments specified"), "RemoveObject without names")
    check(error(server, "Web.RemoveObject", {"bucketname": ".vorex.sys", "objects": ["x"]}, token) ==
          (0, NOT_VALID), "RemoveObject in the meta bucket")
    result(server, "Web.RemoveObject", {"bucketname": bucket, "objects": ["a.txt", "missing.txt", "docs/"]}, token)
    left = keys_of(s3, bucket)
    check("a.txt" not in left and not any(k.startswith("docs/") for k in left) and "b.txt" in left and
          len(left) == 1007, f"after the removal: {len(left)} objects, {left[:5]}")

    check(error(server, "Web.DeleteBucket", {"bucketName": bucket}, token)[0] == 0, "a non-empty bucket deleted")
    result(server, "Web.RemoveObject", {"bucketname": bucket, "objects": [""]}, token)
    check(keys_of(s3, bucket) == [], "the empty name left objects")
    result(server, "Web.DeleteBucket", {"bucketName": bucket}, token)
    check(bucket not in [b["name"] for b in result(server, "Web.ListBuckets", token=token)["buckets"]],
          "the deleted bucket is still listed")


def case_readonly_user(server, work):
    owner = login(server, ACCESS_KEY, SECRET_KEY)
    user = login(server, USER, "web-user-secret-2")
    s3 = Clients(server, work).boto
    result(server, "Web.MakeBucket", {"bucketName": "ro-bucket"}, owner)
    s3.put_object(Bucket="ro-bucket", Key="keep", Body=b"k")
    check(error(server, "Web.MakeBucket", {"bucketName": "ro-made"}, user) == (0, NO_PERMISSION), "make")
    check(error(server, "Web.RemoveObject", {"bucketname": "ro-bucket", "objects": ["keep"]}, user) ==
          (0, NO_PERMISSION), "remove an object")
    check(error(server, "Web.RemoveObject", {"bucketname": "ro-bucket", "objects": [""]}, user) ==
          (0, NO_PERMISSION), "remove every object")
    check(error(server, "Web.DeleteBucket", {"bucketName": "ro-bucket"}, user) == (0, NO_PERMISSION), "delete")
    check(error(server, "Web.SetBucketPolicy", {"bucketName": "ro-bucket", "prefix": "", "policy": "readwrite"},
                user) == (0, NO_PERMISSION), "set a policy")
    check(error(server, "Web.ListAllBucketPolicies", {"bucketName": "ro-bucket"}, user) == (0, NO_PERMISSION),
          "list the policies")
    check(keys_of(s3, "ro-bucket") == ["keep"], "the user removed something")
    check("ro-made" not in [b["name"] for b in result(server, "Web.ListBuckets", token=owner)["buckets"]],
          "the user made a bucket")


def statements(s3, bucket):
    return json.loads(s3.get_bucket_policy(Bucket=bucket)["Policy"])["Statement"]


def case_canned_policies(server, work):
    token = login(server, ACCESS_KEY, SECRET_KEY)
    s3 = Clients(server, work).boto
    b = "canned"
    result(server, "Web.MakeBucket", {"bucketName": b}, token)
    put_objects(s3, b, ["photos/x", "other/y", "private/z", "docs/d"])
    check(error(server, "Web.GetBucketPolicy", {"bucketName": b, "prefix": "photos/"}, token) ==
          (-32000, f"No bucket policy found for bucket: {b}"), "GetBucketPolicy without a policy")
    check(result(server, "Web.ListAllBucketPolicies", {"bucketName": b}, token)["policies"] is None, "no policies")
    check(error(server, "Web.SetBucketPolicy", {"bucketName": b, "prefix": "photos/", "policy": "ReadOnly"}, token)
          == (0, "Invalid policy type ReadOnly"), "ReadOnly")
    check(error(server, "Web.SetBucketPolicy", {"bucketName": b, "prefix": "photos/", "policy": "none"}, token)[0]
          == 0, "none without a policy")

    result(server, "Web.SetBucketPolicy", {"bucketName": b, "prefix": "photos/", "policy": "readonly"}, token)
    check(anonymous_status(server, f"/{b}/photos/x") == 200, "anonymous GET of photos/x")
    for path in (f"/{b}/other/y", f"/{b}/private/z", f"/{b}?prefix=other/"):
        check(anonymous_status(server, path) == 403, f"anonymous GET {path}")
    put = urllib.request.Request(server.endpoint + f"/{b}/photos/new", data=b"n", method="PUT")
    try:
        urllib.request.urlopen(put, timeout=60)
        check(False, "an anonymous PUT under photos/ succeeded")
    except urllib.error.HTTPError as e:
        check(e.code == 403, f"anonymous PUT answered {e.code}")
    check(result(server, "Web.GetBucketPolicy", {"bucketName": b, "prefix": "photos/"}, token)["policy"] ==
          "readonly", "GetBucketPolicy of photos/")
    check(result(server, "Web.GetBucketPolicy", {"bucketName": b, "prefix": "other/"}, token)["policy"] == "none",
          "GetBucketPolicy of other/")
    check(result(server, "Web.ListAllBucketPolicies", {"bucketName": b}, token)["policies"] ==
          [{"bucket": b, "prefix": "photos/", "policy": "readonly"}], "ListAllBucketPolicies")
    anon = result(server, "Web.ListObjects", {"bucketName": b, "prefix": "photos/"})
    check([o["name"] for o in anon["objects"]] == ["photos/x"] and anon["writable"] is False,
          f"anonymous listing of photos/: {anon}")

    result(server, "Web.SetBucketPolicy", {"bucketName": b, "prefix": "docs/", "policy": "readonly"}, token)
    reads = [st for st in statements(s3, b) if "s3:ListBucket" in st["Action"]]
    check(len(reads) == 1 and sorted(reads[0]["Condition"]["StringEquals"]["s3:prefix"]) == ["docs/", "photos/"],
          f"one shared read statement: {reads}")
    check(anonymous_status(server, f"/{b}/docs/d") == 200, "anonymous GET of docs/d")
    for prefix in ("photos/", "docs/"):
        result(server, "Web.SetBucketPolicy", {"bucketName": b, "prefix": prefix, "policy": "none"}, token)
    try:
        s3.get_bucket_policy(Bucket=b)
        check(False, "\"none\" on every prefix left a policy")
    except s3.exceptions.ClientError as e:
        check(e.response["Error"]["Code"] == "NoSuchBucketPolicy", f"after none: {e}")
    check(anonymous_status(server, f"/{b}/photos/x") == 403, "photos/x still public")

    deny = {"Sid": "keep-out", "Effect": "Deny", "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"],
            "Resource": [f"arn:aws:s3:::{b}/private/*"]}
    s3.put_bucket_policy(Bucket=b, Policy=json.dumps({"Version": "2012-10-17", "Statement": [deny]}))
    result(server, "Web.SetBucketPolicy", {"bucketName": b, "prefix": "", "policy": "readonly"}, token)
    kept = [st for st in statements(s3, b) if st["Effect"] == "Deny"]
    check(len(kept) == 1 and kept[0]["Action"] == ["s3:GetObject"] and
          kept[0]["Resource"] == [f"arn:aws:s3:::{b}/private/*"], f"the Deny statement: {kept}")
    check(anonymous_status(server, f"/{b}/other/y") == 200 and anonymous_status(server, f"/{b}/private/z") == 403,
          "a readable bucket with a denied folder")
    for method, params in (("Web.GetBucketPolicy", {"bucketName": ".vorex.sys", "prefix": ""}),
                           ("Web.ListAllBucketPolicies", {"bucketName": ".vorex.sys"}),
                           ("Web.SetBucketPolicy", {"bucketName": ".vorex.sys", "prefix": "", "policy": "none"})):
        check(error(server, method, params, token) == (0, NOT_VALID), f"{method} of the meta bucket")


def case_cluster_policy(binary, work, runner):
    ports = [free_port(), free_port()]
    endpoints = [f"http://127.0.0.1:{p}{work}/cnode{n}/drive{d}" for n, p in enumerate(ports) for d in range(2)]
    nodes = [Server(binary, endpoints, work, port=p) for p in ports]
    try:
        def policy_everywhere():
            for n in nodes:
                n.wait_ready()
            token = login(nodes[0], ACCESS_KEY, SECRET_KEY)
            result(nodes[0], "Web.MakeBucket", {"bucketName": "spread"}, token)
            Clients(nodes[0], work).boto.put_object(Bucket="spread", Key="pub/o", Body=b"o")
            check(anonymous_status(nodes[1], "/spread/pub/o") == 403, "public before any policy")
            result(nodes[0], "Web.SetBucketPolicy", {"bucketName": "spread", "prefix": "pub/", "policy": "readonly"},
                   token)
            wait_for_status(nodes[1], "/spread/pub/o", 200, "canned policy set on one node, applied by the other")
            result(nodes[0], "Web.SetBucketPolicy", {"bucketName": "spread", "prefix": "pub/", "policy": "none"}, token)
            wait_for_status(nodes[1], "/spread/pub/o", 403, "canned policy removed on one node, dropped by the other")
        runner.case("a canned policy set on one node of a cluster takes effect on the other", policy_everywhere)
    finally:
        kill_nodes(nodes, runner)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorex-e2e-browser-")
    runner = Runner()
    drive = os.path.join(work, "drive")
    server = None
    try:
        first = Server(a.vorex, [drive], work)
        try:
            first.wait_ready()
        finally:
            first.stop()
        user_dir = os.path.join(drive, ".vorex.sys", "config", "iam", "users", USER)
        os.makedirs(user_dir)
        with open(os.path.join(user_dir, "identity.json"), "w") as f:
            f.write(json.dumps({"secretKey": USER_SECRET, "status": "enabled"}))
        with open(os.path.join(user_dir, "policy.json"), "w") as f:
            f.write('"readonly"')
        server = Server(a.vorex, [drive], work)
        server.wait_ready()
        runner.case("the owner logs in and reads the server and storage information", case_owner, server)
        runner.case("protocol refusals: version, media type, parse error, unknown method, notification",
                    case_protocol, server)
        runner.case("login refusals look alike; tampered and missing tokens are refused",
                    case_login_refusals_and_tokens, server)
        runner.case("an IAM user logs in and changes its own secret key", case_iam_user, server)
        runner.case("buckets, a level of more than one page, removal of objects and folders (one directory)",
                    case_buckets_and_objects, server, work, "webfs")
        runner.case("a read-only user can neither make nor remove", case_readonly_user, server, work)
        runner.case("canned prefix policies as anonymous clients see them", case_canned_policies, server, work)
        four = Server(a.vorex, [os.path.join(work, f"xl{d}") for d in range(4)], work)
        try:
            four.wait_ready()
            runner.case("buckets, a level of more than one page, removal of objects and folders (four drives)",
                        case_buckets_and_objects, four, work, "webxl")
        finally:
            kill_nodes([four], runner)
        case_cluster_policy(a.vorex, work, runner)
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
