#!/usr/bin/env python3
"""Bucket events of the real `vorex` binary delivered to a real Redis server.

Debian's redis-server is started on a free loopback port over a temporary
directory, with a password. The server's stored configuration gets two Redis
targets: "1" appends to a list ("access" format) at once, "2" keeps a hash
("namespace" format) through a queue directory. A bucket rule names both;
boto3 PUTs an object and the events must arrive; the password must not
appear in the server's output.

  e2e_event_targets.py --vorex PATH
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import Clients, Failure, Runner, Server, check, free_port  # noqa: E402

WAIT = 60  # seconds for anything that happens in the background
PASSWORD = "e2e-redis-Pa55word"
BUCKET = "event-bucket"
OBJECT = "photos/a b+c.jpg"


class Redis:
    def __init__(self, work):
        self.port = free_port()
        self.dir = os.path.join(work, "redis")
        os.makedirs(self.dir)
        self.proc = subprocess.Popen(
            ["/usr/bin/redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
             "--save", "", "--appendonly", "no", "--requirepass", PASSWORD,
             "--logfile", os.path.join(self.dir, "redis.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.time() + WAIT
        while time.time() < deadline:
            check(self.proc.poll() is None, f"redis-server exited with {self.proc.returncode}")
            try:
                if self.cli("PING") == "PONG":
                    return
            except Failure:
                pass
            time.sleep(0.1)
        raise Failure("redis-server did not come up")

    def cli(self, *args):
        p = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), "--no-auth-warning",
                            "-a", PASSWORD, "--raw"] + list(args),
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        if p.returncode != 0:
            raise Failure(f"redis-cli {args[0]} exited {p.returncode}: {p.stderr.decode(errors='replace')}")
        return p.stdout.decode().rstrip("\n")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def set_redis_targets(data_dir, redis, queue_dir):
    path = os.path.join(data_dir, ".vorex.sys", "config", "config.json")
    with open(path) as f:
        cfg = json.load(f)
    common = {"enable": True, "address": f"127.0.0.1:{redis.port}", "password": PASSWORD, "queueLimit": 0}
    cfg["notify"]["redis"] = {
        "1": dict(common, format="access", key="bucketevents", queueDir=""),
        "2": dict(common, format="namespace", key="objects", queueDir=queue_dir),
    }
    with open(path, "w") as f:
        json.dump(cfg, f)


def wait_for(what, fn):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.2)
    raise Failure(f"{what} did not happen in {WAIT} s")


def case_put_event_reaches_redis(binary, work, state):
    redis = state["redis"] = Redis(work)
    data = os.path.join(work, "data")
    # The first start writes the configuration record; the targets go into it.
    first = Server(binary, [data], work)
    try:
        first.wait_ready()
    finally:
        check(first.stop() == 0, "the first server did not stop cleanly")
    set_redis_targets(data, redis, os.path.join(work, "queue"))

    server = state["server"] = Server(binary, [data], work)
    server.wait_ready()
    c = Clients(server, work).boto
    c.create_bucket(Bucket=BUCKET)
    c.put_bucket_notification_configuration(Bucket=BUCKET, NotificationConfiguration={
        "QueueConfigurations": [
            {"Id": "list", "QueueArn": "arn:vorex:sqs::1:redis", "Events": ["s3:ObjectCreated:*"]},
            {"Id": "hash", "QueueArn": "arn:vorex:sqs::2:redis", "Events": ["s3:ObjectCreated:*"]},
        ]})
    c.put_object(Bucket=BUCKET, Key=OBJECT, Body=b"hello")

    item = wait_for("the list element", lambda: redis.cli("LINDEX", "bucketevents", "0"))
    element = json.loads(item)
    check(isinstance(element, list) and len(element) == 2, f"list element {item}")
    record = element[1][0]
    check(element[0] == record["eventTime"], f"the element is not led by the event time: {item}")
    check(record["eventName"] == "s3:ObjectCreated:Put", f"event name {record['eventName']}")
    check(record["s3"]["bucket"]["name"] == BUCKET, f"bucket {record['s3']['bucket']['name']}")
    check(urllib.parse.unquote_plus(record["s3"]["object"]["key"]) == OBJECT, f"key {record['s3']['object']['key']}")

    field = wait_for("the hash field", lambda: redis.cli("HGET", "objects", f"{BUCKET}/{OBJECT}"))
    doc = json.loads(field)
    check(doc["Records"][0]["eventName"] == "s3:ObjectCreated:Put", f"hash field {field}")
    queue = os.path.join(work, "queue", "vorex-redis-2")
    wait_for("the emptied queue", lambda: os.path.isdir(queue) and not os.listdir(queue))

    out = server.output()
    check(PASSWORD not in out, "the Redis password appears in the server's output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    for tool in ("/usr/bin/redis-server", "/usr/bin/redis-cli"):
        if not os.access(tool, os.X_OK):
            print(f"missing {tool}: run scripts/install-deps", flush=True)
            return 1
    work = tempfile.mkdtemp(prefix="vorex-e2e-events-")
    runner = Runner()
    state = {}
    try:
        runner.case("a PUT event reaches the real redis-server through both target forms",
                    case_put_event_reaches_redis, a.vorex, work, state)
    finally:
        if "server" in state:
            if runner.failed:
                print("---- server output ----\n" + state["server"].output(), flush=True)
            state["server"].kill()
        if "redis" in state:
            state["redis"].stop()
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
