#!/usr/bin/env python3
"""Bucket events of the real `vorex` binary delivered to a real broker.

Debian's rabbitmq-server is started on free loopback ports over a temporary
folder (its own node name, port mapper, database and cookie); the server is
started once to write its configuration, stopped, given an AMQP target in
its stored configuration's "notify" section and started again. A bucket
rule sends object-created events to the target; a PUT by boto3 must reach a
consumer (pika) bound to the exchange, with the delivery envelope intact.

  e2e_notify.py --vorex PATH
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import Clients, Failure, Runner, Server, check, free_port  # noqa: E402

WAIT = 180  # seconds for a broker or a message
RABBITMQ = "/usr/lib/rabbitmq/bin/rabbitmq-server"
EPMD = "/usr/bin/epmd"


class RabbitMQ:
    """One broker with everything of its own under `work`."""

    def __init__(self, work):
        self.dir = os.path.join(work, "rabbitmq")
        os.makedirs(self.dir)
        self.port, epmd_port, dist_port = free_port(), free_port(), free_port()
        with open(os.path.join(self.dir, "rabbitmq.conf"), "w") as f:
            f.write(f"listeners.tcp.default = 127.0.0.1:{self.port}\n")
        with open(os.path.join(self.dir, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        self.log = open(os.path.join(self.dir, "rabbitmq.log"), "wb")
        # The port mapper is ours, so that nothing stays behind as a daemon.
        self.epmd = subprocess.Popen([EPMD, "-address", "127.0.0.1", "-port", str(epmd_port)],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        env = dict(os.environ)
        env.update({
            "HOME": self.dir, "ERL_EPMD_PORT": str(epmd_port),
            "RABBITMQ_NODENAME": f"vorex-e2e-{os.getpid()}@localhost",
            "RABBITMQ_DIST_PORT": str(dist_port),
            "RABBITMQ_MNESIA_BASE": os.path.join(self.dir, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(self.dir, "log"),
            "RABBITMQ_CONFIG_FILE": os.path.join(self.dir, "rabbitmq.conf"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(self.dir, "enabled_plugins"),
            "RABBITMQ_PID_FILE": os.path.join(self.dir, "rabbitmq.pid"),
            "RABBITMQ_LOGS": "-",
        })
        env.pop("RABBITMQ_ALLOW_INPUT", None)
        self.proc = subprocess.Popen([RABBITMQ], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)

    def wait_ready(self):
        import pika
        deadline = time.time() + WAIT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"rabbitmq-server exited {self.proc.returncode}:\n{self.output()}")
            try:
                pika.BlockingConnection(self.parameters()).close()
                return
            except Exception:  # not answering yet
                time.sleep(0.5)
        raise Failure(f"rabbitmq-server did not come up in {WAIT} s:\n{self.output()}")

    def parameters(self):
        import pika
        return pika.ConnectionParameters(host="127.0.0.1", port=self.port, socket_timeout=10,
                                         blocked_connection_timeout=10)

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def stop(self):
        for p in (self.proc, self.epmd):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=90)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()


def stored_config_path(data):
    return os.path.join(data, ".vorex.sys", "config", "config.json")


def case_amqp_put_event(binary, work, state):
    import pika
    broker = RabbitMQ(work)
    state["broker"] = broker
    data = os.path.join(work, "data")
    server = Server(binary, [data], work)
    state["server"] = server
    server.wait_ready()
    check(server.stop() == 0, "first start did not stop cleanly")
    broker.wait_ready()

    path = stored_config_path(data)
    with open(path) as f:
        cfg = json.load(f)
    cfg["notify"]["amqp"]["1"] = {
        "enable": True, "url": f"amqp://guest:guest@127.0.0.1:{broker.port}", "exchange": "bucketevents",
        "routingKey": "objects", "exchangeType": "direct", "deliveryMode": 2, "mandatory": False,
        "immediate": False, "durable": True, "internal": False, "noWait": False, "autoDeleted": False,
    }
    with open(path, "w") as f:
        json.dump(cfg, f)

    # The consumer's queue is bound before any event: the exchange is
    # declared here with the target's own flags.
    conn = pika.BlockingConnection(broker.parameters())
    ch = conn.channel()
    ch.exchange_declare("bucketevents", exchange_type="direct", durable=True)
    queue = ch.queue_declare("", exclusive=True).method.queue
    ch.queue_bind(queue, "bucketevents", routing_key="objects")

    server = Server(binary, [data], work)
    state["server"] = server
    server.wait_ready()
    c = Clients(server, work)
    c.boto.create_bucket(Bucket="events")
    # The server has no region of its own: its ARNs carry none.
    arn = "arn:vorex:sqs::1:amqp"
    check(arn in server.output(), f"the server does not announce {arn}:\n{server.output()}")
    c.boto.put_bucket_notification_configuration(
        Bucket="events",
        NotificationConfiguration={"QueueConfigurations": [
            {"QueueArn": arn, "Events": ["s3:ObjectCreated:*"],
             "Filter": {"Key": {"FilterRules": [{"Name": "suffix", "Value": ".jpg"}]}}}]})
    got = c.boto.get_bucket_notification_configuration(Bucket="events")
    check([q["QueueArn"] for q in got.get("QueueConfigurations", [])] == [arn], f"rules read back: {got}")

    c.boto.put_object(Bucket="events", Key="skipped.txt", Body=b"not matched")
    c.boto.put_object(Bucket="events", Key="2024/a b.jpg", Body=b"hello")

    deadline = time.time() + WAIT
    body = None
    while body is None and time.time() < deadline:
        method, props, body = ch.basic_get(queue, auto_ack=True)
        if body is None:
            time.sleep(0.2)
    check(body is not None, f"no message in {WAIT} s:\n{server.output()}")
    check(props.content_type == "application/json", f"content type {props.content_type!r}")
    check(props.delivery_mode == 2, f"delivery mode {props.delivery_mode}")
    msg = json.loads(body)
    check(msg["EventName"] == "s3:ObjectCreated:Put", f"event name {msg['EventName']}")
    check(msg["Key"] == "events/2024/a b.jpg", f"key {msg['Key']}")
    check(len(msg["Records"]) == 1, "one record")
    rec = msg["Records"][0]
    check(rec["s3"]["bucket"]["name"] == "events", f"record bucket {rec['s3']['bucket']}")
    check(rec["s3"]["object"]["size"] == 5, f"record size {rec['s3']['object']}")
    method, props, body = ch.basic_get(queue, auto_ack=True)
    check(body is None, f"an event that no rule matches was published: {body!r}")
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    for prog in (RABBITMQ, EPMD):
        if not os.access(prog, os.X_OK):
            print(f"missing {prog}: run scripts/install-deps (rabbitmq-server)", flush=True)
            return 1
    try:
        import pika  # noqa: F401
    except ImportError:
        print("missing the python3-pika package: run scripts/install-deps", flush=True)
        return 1
    work = tempfile.mkdtemp(prefix="vorex-e2e-notify-")
    runner = Runner()
    state = {}
    try:
        runner.case("AMQP target: a PUT matching a bucket rule reaches a RabbitMQ consumer",
                    case_amqp_put_event, a.vorex, work, state)
    finally:
        if "server" in state:
            if runner.failed:
                print("---- server output ----\n" + state["server"].output(), flush=True)
            state["server"].kill()
        if "broker" in state:
            if runner.failed:
                print("---- broker output ----\n" + state["broker"].output(), flush=True)
            state["broker"].stop()
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
