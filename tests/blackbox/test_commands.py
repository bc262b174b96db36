"""The operator commands of the real executable (delete, list, show, backup, sweep, --version,
--help), each run as its own process against the database of a server that keeps serving.
Rows are written straight into the file with Python's sqlite3 where a test needs exact
instants (expired scripts, a known creation order); creates that must be answered go through
the API."""
import datetime
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server, binary  # noqa: E402

ENV = {"TRUSTED_PROXIES": "127.0.0.1"}
TOKEN = "0" * 64
ENV_NAMES = ("PORT", "DB_PATH", "TRUSTED_PROXIES", "READ_HEADER_TIMEOUT", "READ_BODY_TIMEOUT",
             "WRITE_TIMEOUT", "IDLE_TIMEOUT", "MAX_CONNS_PER_CLIENT")
COMMANDS = ("delete", "list", "show", "backup", "sweep")


def runbolt(args, db_path, timeout=30):
    """Runs one command to its end: (exit status, stdout bytes, stderr text)."""
    env = dict(os.environ)
    env["DB_PATH"] = db_path
    p = subprocess.run([binary()] + list(args), env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout, cwd=os.path.dirname(db_path))
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def stored(delta_seconds, nanos=0):
    """The stored form of now + delta: UTC with nine fraction digits."""
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % nanos


def insert(db_path, rows):
    """rows: (id, content, runtime, expires_at, created_at) written in one transaction."""
    with sqlite3.connect(db_path, timeout=10) as c:
        c.executemany("INSERT INTO scripts (id, content, runtime, admin_token, expires_at, "
                      "created_at) VALUES (?,?,?,?,?,?)",
                      [(i, content, rt, TOKEN, exp, cre) for i, content, rt, exp, cre in rows])
    c.close()


def ids_in(db_path):
    c = sqlite3.connect(db_path, timeout=10)
    try:
        return {r[0] for r in c.execute("SELECT id FROM scripts")}
    finally:
        c.close()


_address = [0]


def create(server, content):
    """A create through the API from a client address of its own (no rate limit): (status, id)."""
    _address[0] += 1
    n = _address[0]
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("POST", "/api/scripts",
                     body=json.dumps({"content": content, "runtime": "sh", "expires_in": "1h"}),
                     headers={"Content-Type": "application/json",
                              "X-Forwarded-For": "10.88.%d.%d" % (n // 250, n % 250 + 1)})
        r = conn.getresponse()
        data = r.read()
        return r.status, json.loads(data).get("id") if r.status == 201 else None
    finally:
        conn.close()


class WithServer(unittest.TestCase):
    """Each test gets a running server on a fresh database (migrated by the server)."""

    def setUp(self):
        self.server = Server(env=ENV).start()
        self.db = self.server.db_path

    def tearDown(self):
        self.server.stop()
        self.server.tmp.cleanup()


class Delete(WithServer):
    def test_two_ids_one_missing_removes_the_other_and_fails(self):
        insert(self.db, [("aaaa1111", "echo a\n", "sh", stored(3600), stored(-10)),
                         ("bbbb2222", "echo b\n", "sh", stored(-5), stored(-10)),  # expired
                         ("keep3333", "echo k\n", "sh", stored(3600), stored(-10))])
        code, out, err = runbolt(["delete", "aaaa1111", "nothere9", "bbbb2222"], self.db)
        self.assertEqual(code, 1)
        self.assertEqual(out, b"aaaa1111\nbbbb2222\n")
        self.assertIn("nothere9", err)
        self.assertNotIn("aaaa1111", err)
        self.assertEqual(ids_in(self.db), {"keep3333"})

    def test_take_down_of_a_created_script_whatever_its_token(self):
        status, sid = create(self.server, "echo taken down\n")
        self.assertEqual(status, 201)
        self.assertEqual(runbolt(["delete", sid], self.db), (0, (sid + "\n").encode(), ""))
        self.assertNotIn(sid, ids_in(self.db))
        # Deleting it again: nothing left to remove.
        code, out, err = runbolt(["delete", sid], self.db)
        self.assertEqual((code, out), (1, b""))
        self.assertIn(sid, err)

    def test_running_server_stops_serving_a_taken_down_script(self):
        status, sid = create(self.server, "echo taken down\n")
        self.assertEqual(status, 201)
        self.assertEqual(self.server.request("GET", "/raw/" + sid)[0], 200)
        self.assertEqual(runbolt(["delete", sid], self.db)[0], 0)
        # The server's read cache follows changes made by other processes within a second; allow
        # far more on a slow machine.
        deadline = time.monotonic() + 15
        while True:
            status = self.server.request("GET", "/raw/" + sid)[0]
            if status == 404 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 404)
        self.assertEqual(self.server.request("GET", "/api/scripts/" + sid)[0], 404)


class ListAndShow(WithServer):
    def setUp(self):
        super().setUp()
        self.rows = [
            # id, content, runtime, expires_at, created_at
            ("old11111", "echo old\n", "bash", stored(3600), stored(-300, 5)),
            ("new22222", "print('é')\n", "python3", stored(7200), stored(-100, 123456789)),
            ("mid33333", "", "sh", stored(60), stored(-200)),
            ("gone4444", "echo expired\n", "sh", stored(-1), stored(-50)),
        ]
        insert(self.db, self.rows)

    def line(self, sid):
        i, content, rt, exp, cre = next(r for r in self.rows if r[0] == sid)
        return "\t".join([i, rt, cre, exp, str(len(content.encode()))]).encode() + b"\n"

    def test_list_order_fields_and_limit(self):
        newest_first = [self.line(s) for s in ("new22222", "mid33333", "old11111")]
        cases = [([], 3), (["--limit", "1"], 1), (["--limit=2"], 2), (["--limit", "100"], 3)]
        for extra, n in cases:
            with self.subTest(args=extra):
                code, out, err = runbolt(["list"] + extra, self.db)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, b"".join(newest_first[:n]))

    def test_list_default_limit_is_100(self):
        insert(self.db, [("x%07d" % i, "x", "sh", stored(3600), stored(i)) for i in range(120)])
        code, out, _ = runbolt(["list"], self.db)
        lines = out.splitlines()
        self.assertEqual((code, len(lines)), (0, 100))
        self.assertTrue(lines[0].startswith(b"x0000119\t"))

    def test_list_bad_limit_is_a_usage_error(self):
        for bad in (["--limit", "0"], ["--limit", "-1"], ["--limit", "ten"], ["--limit"],
                    ["--limit="], ["--limit", "99999999999999999999"], ["extra"]):
            with self.subTest(args=bad):
                code, out, err = runbolt(["list"] + bad, self.db)
                self.assertEqual((code, out), (2, b""))
                self.assertIn("Usage:", err)

    def test_show_prints_content_byte_for_byte(self):
        content = "#!/bin/sh\r\necho 'héllo wörld ✓'\n\tprintf '%s' \"\\x00\"\n\n"
        insert(self.db, [("show5555", content, "sh", stored(3600), stored(0))])
        for sid, want in (("show5555", content.encode()), ("mid33333", b"")):
            with self.subTest(id=sid):
                self.assertEqual(runbolt(["show", sid], self.db), (0, want, ""))

    def test_show_of_missing_or_expired_fails(self):
        for sid in ("nothere9", "gone4444"):
            with self.subTest(id=sid):
                code, out, err = runbolt(["show", sid], self.db)
                self.assertEqual((code, out), (1, b""))
                self.assertIn(sid, err)


class Sweep(WithServer):
    def test_sweep_removes_the_expired_and_counts_them(self):
        insert(self.db, [("exp%05d" % i, "x", "sh", stored(-1 - i), stored(-100)) for i in range(3)]
               + [("live0001", "x", "sh", stored(3600), stored(-100)),
                  ("live0002", "x", "sh", stored(600), stored(-100))])
        self.assertEqual(runbolt(["sweep"], self.db), (0, b"3\n", ""))
        self.assertEqual(ids_in(self.db), {"live0001", "live0002"})
        self.assertEqual(runbolt(["sweep"], self.db), (0, b"0\n", ""))


class Backup(WithServer):
    def test_backup_under_concurrent_creates_holds_every_answered_create(self):
        answered, failures = [], []
        lock = threading.Lock()
        stop = threading.Event()

        def creating():
            i = 0
            while not stop.is_set():
                i += 1
                status, sid = create(self.server, "echo %d\n" % i + "x" * 2000)
                with lock:
                    (answered.append(sid) if status == 201 else failures.append(status))

        workers = [threading.Thread(target=creating, daemon=True) for _ in range(4)]
        for w in workers:
            w.start()
        try:
            # Let creates pile up before the copy starts, so it has something to miss.
            while True:
                with lock:
                    if len(answered) >= 200:
                        break
                if not any(w.is_alive() for w in workers):
                    self.fail("the creating threads stopped")
                threading.Event().wait(0.02)
            with lock:
                before = set(answered)
            copy = os.path.join(self.server.tmp.name, "copy.db")
            code, out, err = runbolt(["backup", copy], self.db, timeout=60)
        finally:
            stop.set()
            for w in workers:
                w.join(30)
        self.assertEqual((code, out, err), (0, b"", ""))
        self.assertEqual(failures, [])
        c = sqlite3.connect("file:%s?mode=ro" % copy, uri=True, timeout=10)
        try:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            in_copy = {r[0] for r in c.execute("SELECT id FROM scripts")}
        finally:
            c.close()
        self.assertEqual(before - in_copy, set())
        self.assertLessEqual(in_copy, set(answered))
        self.assertFalse(os.path.exists(copy + "-journal"))
        # Restoring is starting a server on the copy.
        sid = sorted(before)[0]
        with Server(env=ENV, db_path=copy) as restored:
            status, _, body = restored.request("GET", "/raw/" + sid)
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"echo "))

    def test_existing_file_is_refused_and_left_unchanged(self):
        tmp = self.server.tmp.name
        existing = os.path.join(tmp, "existing.db")
        with open(existing, "wb") as f:
            f.write(b"keep me")
        empty = os.path.join(tmp, "empty.db")
        open(empty, "wb").close()
        # A dangling link names a file that does not exist yet: following it would create the
        # file it points to.
        target = os.path.join(tmp, "target.db")
        link = os.path.join(tmp, "link.db")
        os.symlink(target, link)
        for path, before in ((existing, b"keep me"), (empty, b""), (link, None)):
            with self.subTest(path=os.path.basename(path)):
                code, out, err = runbolt(["backup", path], self.db)
                self.assertEqual((code, out), (1, b""))
                self.assertIn(path, err)
                if before is not None:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(target))

    def test_backup_into_a_missing_folder_fails_and_leaves_nothing(self):
        path = os.path.join(self.server.tmp.name, "no", "such", "copy.db")
        code, out, err = runbolt(["backup", path], self.db)
        self.assertEqual((code, out), (1, b""))
        self.assertIn(path, err)
        self.assertFalse(os.path.exists(os.path.dirname(path)))


class WithoutDatabase(unittest.TestCase):
    def test_missing_database_file_is_named_and_not_created(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "missing.db")
            copy = os.path.join(tmp, "copy.db")
            for args in (["delete", "aaaa1111"], ["list"], ["show", "aaaa1111"],
                         ["backup", copy], ["sweep"]):
                with self.subTest(args=args):
                    code, out, err = runbolt(args, db)
                    self.assertEqual((code, out), (1, b""))
                    self.assertIn(db, err)
                    self.assertEqual(sorted(os.listdir(tmp)), [])


class Usage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.db = os.path.join(self.tmp.name, "unused.db")

    def tearDown(self):
        self.tmp.cleanup()

    def test_version(self):
        code, out, err = runbolt(["--version"], self.db)
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out.decode(), r"\Arunbolt \d+\.\d+\.\d+\n\Z")

    def test_help_names_commands_and_environment(self):
        for flag in ("--help", "-h", "help"):
            with self.subTest(flag=flag):
                code, out, err = runbolt([flag], self.db)
                self.assertEqual((code, err), (0, ""))
                for word in COMMANDS + ENV_NAMES:
                    self.assertIn(word, out.decode())

    def test_unknown_command_prints_usage_on_stderr(self):
        for args in (["serve"], ["--port", "8080"], ["LIST"], ["sweep", "now"], ["show"]):
            with self.subTest(args=args):
                code, out, err = runbolt(args, self.db)
                self.assertEqual((code, out), (2, b""))
                self.assertIn("Usage:", err)
                for word in COMMANDS:
                    self.assertIn(word, err)
        self.assertEqual(os.listdir(self.tmp.name), [])


if __name__ == "__main__":
    unittest.main()
