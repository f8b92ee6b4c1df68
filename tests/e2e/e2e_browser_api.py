#!/usr/bin/env python3
"""The browser's JSON-RPC service of the real `vorex` binary, over HTTP.

One server on a temporary directory, started with the owner's keys in the
environment and one IAM user seeded into its meta bucket before it starts:
log in as each, read the server information with the bearer token, the
protocol's refusals, credential changes (refused for the owner whose keys
come from the environment; an IAM user's secret key changes and its old one
stops working), and tokens that were tampered with.

  e2e_browser_api.py --vorex PATH
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import ACCESS_KEY, SECRET_KEY, Failure, Runner, Server, check  # noqa: E402

UI_VERSION = "2019-07-02T18:48:01Z"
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
