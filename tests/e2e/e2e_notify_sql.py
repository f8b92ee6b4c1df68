#!/usr/bin/env python3
"""Bucket events into a real PostgreSQL, through the real `vorex` binary.

Debian's PostgreSQL 15 is set up in a temporary folder (initdb, then the
server on a free loopback port, run as the "postgres" user since the tests
run as root). The server starts once on one directory to write its default
configuration; that document, with a "namespace" PostgreSQL target added,
becomes the legacy configuration of a second server, which moves it into
its store. A bucket rule names the target's ARN; boto3 PUTs an object and
then deletes it, and Debian's psql must see the object's row appear and go.

  e2e_notify_sql.py --vorex PATH
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import REGION, Clients, Failure, Runner, Server, check, free_port  # noqa: E402

PG_BIN = "/usr/lib/postgresql/15/bin"
WAIT = 120  # seconds for anything that happens in the background
PG_USER = "vorex"
PG_PASSWORD = "e2e pg pw"
PG_DB = "vorexevents"
TABLE = "bucket_events"


class Postgres:
    def __init__(self, work):
        for tool in ("initdb", "postgres", "psql"):
            if not os.access(os.path.join(PG_BIN, tool), os.X_OK):
                raise Failure(f"{PG_BIN}/{tool} is missing: run scripts/install-deps (package postgresql)")
        pw = pwd.getpwnam("postgres")
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        self.dir = os.path.join(work, "pg")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "pw"), "w") as f:
            f.write(PG_PASSWORD + "\n")
        for path in (self.dir, os.path.join(self.dir, "pw")):
            os.chown(path, self.uid, self.gid)
        self.port = free_port()
        self.log = open(os.path.join(work, "postgres.log"), "wb")
        p = subprocess.run([os.path.join(PG_BIN, "initdb"), "-D", os.path.join(self.dir, "data"), "-U", PG_USER,
                            "--pwfile=" + os.path.join(self.dir, "pw"), "--auth=scram-sha-256", "-N", "-E", "UTF8",
                            "--locale=C"], stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=self._drop,
                           timeout=WAIT)
        check(p.returncode == 0, f"initdb failed:\n{self.output()}")
        self.proc = subprocess.Popen(
            [os.path.join(PG_BIN, "postgres"), "-D", os.path.join(self.dir, "data"), "-p", str(self.port),
             "-k", self.dir, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=self._drop)
        deadline = time.time() + WAIT
        while True:
            if self.proc.poll() is not None:
                raise Failure(f"postgres exited with {self.proc.returncode}:\n{self.output()}")
            if self.psql("SELECT 1", db="postgres", expect_ok=False)[0] == 0:
                break
            if time.time() > deadline:
                raise Failure(f"postgres did not come up in {WAIT} s:\n{self.output()}")
            time.sleep(0.2)
        self.psql(f"CREATE DATABASE {PG_DB}", db="postgres")

    def _drop(self):
        os.setgroups([])
        os.setgid(self.gid)
        os.setuid(self.uid)

    def psql(self, sql, db=PG_DB, expect_ok=True):
        env = dict(os.environ, PGPASSWORD=PG_PASSWORD, PGCONNECT_TIMEOUT="5")
        p = subprocess.run([os.path.join(PG_BIN, "psql"), "-h", "127.0.0.1", "-p", str(self.port), "-U", PG_USER,
                            "-d", db, "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                           env=env, capture_output=True, timeout=60)
        out = p.stdout.decode(errors="replace")
        if expect_ok and p.returncode != 0:
            raise Failure(f"psql {sql!r} exited {p.returncode}: {p.stderr.decode(errors='replace')}")
        return p.returncode, out

    def rows(self):
        rc, out = self.psql(f"SELECT key, value FROM {TABLE} ORDER BY key", expect_ok=False)
        if rc != 0:
            return None  # the table is not there yet
        rows = []
        for line in out.splitlines():
            key, _, value = line.partition("|")
            rows.append((key, json.loads(value)))
        return rows

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def stop(self):
        proc = getattr(self, "proc", None)
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.log.close()


def default_config(binary, work):
    """The configuration document a fresh server writes."""
    drive = os.path.join(work, "first")
    server = Server(binary, [drive], work)
    try:
        server.wait_ready()
    finally:
        server.stop()
        server.kill()
    with open(os.path.join(drive, ".vorex.sys", "config", "config.json")) as f:
        return json.load(f)


def wait_rows(pg, want, what):
    deadline = time.time() + WAIT
    rows = None
    while time.time() < deadline:
        rows = pg.rows()
        if rows is not None and want(rows):
            return rows
        time.sleep(0.3)
    raise Failure(f"{what}: rows are {rows}")


def case_put_and_delete_reach_postgresql(binary, work, pg):
    cfg = default_config(binary, work)
    cfg["notify"].setdefault("postgresql", {})["1"] = {
        "enable": True, "format": "namespace", "connectionString": "sslmode=disable", "table": TABLE,
        "host": "127.0.0.1", "port": str(pg.port), "user": PG_USER, "password": PG_PASSWORD, "database": PG_DB,
    }
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".vorex"))
    with open(os.path.join(home, ".vorex", "config.json"), "w") as f:
        json.dump(cfg, f)
    server = Server(binary, [os.path.join(work, "drive")], work, env={"HOME": home})
    try:
        server.wait_ready()
        # Made when the target was: the table exists before any event.
        wait_rows(pg, lambda rows: rows == [], "the target's table")
        c = Clients(server, work)
        c.boto.create_bucket(Bucket="photos")
        region = cfg.get("region", "")
        arn = f"arn:vorex:sqs:{region}:1:postgresql"
        c.boto.put_bucket_notification_configuration(
            Bucket="photos", NotificationConfiguration={"QueueConfigurations": [
                {"Id": "sql", "QueueArn": arn, "Events": ["s3:ObjectCreated:*", "s3:ObjectRemoved:*"]}]})
        got = c.boto.get_bucket_notification_configuration(Bucket="photos")
        check([q["QueueArn"] for q in got.get("QueueConfigurations", [])] == [arn], f"stored rules: {got}")

        c.boto.put_object(Bucket="photos", Key="2026/a photo.jpg", Body=b"first")
        c.boto.put_object(Bucket="photos", Key="2026/a photo.jpg", Body=b"second, longer")
        rows = wait_rows(pg, lambda rows: len(rows) == 1 and
                         rows[0][1]["Records"][0]["s3"]["object"].get("size") == len(b"second, longer"),
                         "the later PUT's row")
        key, value = rows[0]
        check(key == "photos/2026/a photo.jpg", f"row key {key!r}")
        record = value["Records"][0]
        check(record["eventName"] == "s3:ObjectCreated:Put", f"event name {record['eventName']}")
        check(record["s3"]["bucket"]["name"] == "photos", f"bucket {record['s3']['bucket']}")

        c.boto.delete_object(Bucket="photos", Key="2026/a photo.jpg")
        wait_rows(pg, lambda rows: rows == [], "the row after the DELETE")
    except Exception:
        print("---- server output ----\n" + server.output()[-4000:], flush=True)
        raise
    finally:
        server.stop()
        server.kill()
    check(PG_PASSWORD not in server.output(), "the server's log shows the database password")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorex", required=True)
    a = ap.parse_args()
    binary = os.path.abspath(a.vorex)
    work = tempfile.mkdtemp(prefix="vorex-e2e-notify-sql-")
    os.chmod(work, 0o755)  # the postgres user walks into its folder below
    runner = Runner()
    pg = None
    try:
        def start():
            nonlocal pg
            pg = Postgres(work)
        runner.case("PostgreSQL 15 starts", start)
        if pg:
            runner.case("a PUT's row reaches PostgreSQL and a DELETE removes it",
                        case_put_and_delete_reach_postgresql, binary, work, pg)
    finally:
        if pg:
            pg.stop()
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
