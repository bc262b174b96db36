"""The process from outside: start-up, shutdown, the request log, redirects, the store file."""
import hashlib
import os
import re
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import Server, binary, free_port

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SCHEMA = [
    ("table", "scripts",
     "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text NOT NULL,"
     "`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,`created_at` datetime NOT NULL,"
     "PRIMARY KEY (`id`))"),
    ("index", "idx_scripts_expires_at",
     "CREATE INDEX `idx_scripts_expires_at` ON `scripts`(`expires_at`)"),
    ("index", "idx_scripts_runtime", "CREATE INDEX `idx_scripts_runtime` ON `scripts`(`runtime`)"),
]


def schema(path):
    con = sqlite3.connect(path)
    rows = con.execute(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, name"
    ).fetchall()
    con.close()
    return rows


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_to_exit(env, timeout=20):
    """Starts the server expecting it to end by itself; returns (status, stderr, stdout)."""
    s = Server(env=env, wait=False)
    s.start()
    code = s.wait_exit(timeout)
    s.tmp.cleanup()
    return code, s.stderr(), s.stdout()


class StartAndStop(unittest.TestCase):
    def test_start_logs_listening_and_signals_exit_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with Server() as s:
                status, _, body = s.request("GET", "/health")
                self.assertEqual((status, body), (200, b'{"status":"ok"}'))
                code = s.stop(sig)
                self.assertEqual(code, 0)
                lines = s.stderr_lines()
                self.assertRegex(lines[0], "^" + STAMP + "Listening on :%d$" % s.port)
                self.assertRegex(lines[-1], "^" + STAMP + r"Shutting down\.\.\.$")

    def test_signal_while_a_client_is_sending(self):
        with Server() as s:
            sock = socket.create_connection(("127.0.0.1", s.port))
            sock.sendall(b"POST /api/scripts HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{")
            time.sleep(0.2)
            self.assertEqual(s.stop(signal.SIGTERM, timeout=5), 0)
            sock.settimeout(5)
            self.assertEqual(sock.recv(100), b"")  # cut without an answer
            sock.close()

    def test_default_port_and_database(self):
        # PORT empty and DB_PATH unset: :8080 and runbolt.db in the working directory, unless
        # something else holds 8080 here.
        probe = socket.socket(socket.AF_INET6)
        try:
            probe.bind(("::", 8080))
        except OSError:
            self.skipTest("port 8080 is in use on this machine")
        finally:
            probe.close()
        with tempfile.TemporaryDirectory() as d:
            env = {"PORT": ""}
            s = Server(env=env, port=8080, cwd=d)
            s.env.pop("DB_PATH")
            s.env["PORT"] = ""
            with s:
                self.assertIn("Listening on :8080", s.stderr())
                self.assertTrue(os.path.exists(os.path.join(d, "runbolt.db")))
                self.assertEqual(s.request("GET", "/health")[0], 200)

    def test_serves_ipv4_and_ipv6(self):
        with Server() as s:
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                c = socket.socket(family)
                c.connect((host, s.port))
                c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := c.recv(4096):
                    data += chunk
                c.close()
                self.assertTrue(data.startswith(b"HTTP/1.1 200 OK"), data)

    def test_port_in_use_is_a_server_error(self):
        holder = socket.socket(socket.AF_INET6)
        holder.bind(("::", 0))
        holder.listen()
        port = holder.getsockname()[1]
        try:
            code, err, _ = run_to_exit({"PORT": str(port)})
        finally:
            holder.close()
        self.assertEqual(code, 1)
        lines = [l for l in err.split("\n") if l]
        self.assertRegex(lines[0], "Listening on :%d$" % port)
        self.assertRegex(lines[1], "^" + STAMP + "server error: .+")

    def test_bad_port_text(self):
        code, err, _ = run_to_exit({"PORT": "notaport"})
        self.assertEqual(code, 1)
        self.assertIn("Listening on :notaport", err)
        self.assertIn("server error: ", err)

    def test_database_in_missing_folder_is_fatal_before_listening(self):
        port = free_port()
        code, err, _ = run_to_exit({"PORT": str(port), "DB_PATH": "/nonexistent/dir/x.db"})
        self.assertEqual(code, 1)
        self.assertRegex(err, "^" + STAMP + "failed to connect database: .+\n$")
        self.assertNotIn("Listening", err)

    def test_file_that_is_not_a_database(self):
        with tempfile.NamedTemporaryFile(suffix=".db") as f:
            f.write(b"this is not an sqlite file at all" * 100)
            f.flush()
            code, err, _ = run_to_exit({"DB_PATH": f.name})
        self.assertEqual(code, 1)
        self.assertIn("failed to connect database: ", err)


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.s.tmp.cleanup()

    def last_log(self, needle):
        self.assertTrue(self.s.wait_for_stderr(needle), self.s.stderr())
        return [l for l in self.s.stderr_lines() if needle in l][-1]

    def test_health_and_its_log_line(self):
        status, headers, body = self.s.request("GET", "/health?x=1")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(body, b'{"status":"ok"}')
        line = self.last_log("GET /health")
        self.assertRegex(line, "^" + STAMP + r"\[200\] GET /health \([0-9.]+(ns|µs|ms|s)\)$")

    def test_redirects_are_not_logged(self):
        before = self.s.stderr()
        status, headers, body = self.s.request("GET", "/health/")
        self.assertEqual(status, 301)
        self.assertEqual(headers["location"], "/health")
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(body, b'<a href="/health">Moved Permanently</a>.\n\n')
        status, headers, body = self.s.request("POST", "/api/scripts/", body='{"content":"x"}')
        self.assertEqual((status, headers["location"], body), (307, "/api/scripts", b""))
        self.assertNotIn("content-type", headers)
        status, headers, _ = self.s.request("DELETE", "/api/scripts/abc/?token=x")
        self.assertEqual((status, headers["location"]), (307, "/api/scripts/abc?token=x"))
        status, headers, _ = self.s.request("GET", "/health/", headers={"X-Forwarded-Prefix": "/tools"})
        self.assertEqual((status, headers["location"]), (301, "/tools/health"))
        time.sleep(0.2)
        self.assertEqual(self.s.stderr(), before)

    def test_no_route_paths(self):
        # No 405, no case folding, no path cleaning: these take the no-route path, which answers
        # JSON under /api and /raw and the front end elsewhere.
        for method, path, status, ctype in (
                ("PUT", "/api/scripts/abc", 404, "application/json; charset=utf-8"),
                ("GET", "/api//scripts/abc", 404, "application/json; charset=utf-8"),
                ("GET", "/raw/a%2Fb", 404, "application/json; charset=utf-8"),
                ("PATCH", "/health", 200, "text/html; charset=utf-8"),
                ("GET", "/API/scripts/abc", 200, "text/html; charset=utf-8")):
            got, headers, body = self.s.request(method, path)
            self.assertEqual((got, headers["content-type"]), (status, ctype), path)
            self.assertNotIn("allow", headers)
            if status == 404:
                self.assertEqual(body, b'{"error":"not found"}')

    def test_refused_requests_are_not_logged(self):
        before = self.s.stderr()
        for raw in (b"GET /health HTTP/1.1\r\n\r\n",
                    b"GET /health HTTP/1.1\r\nHost: a;b\r\n\r\n",
                    b"garbage\r\n\r\n"):
            self.assertTrue(self.s.raw(raw).startswith(b"HTTP/1.1 400 "), raw)
        big = b"GET /health HTTP/1.1\r\nHost: a\r\nX: " + b"x" * (1 << 20) + b"\r\n\r\n"
        self.assertTrue(self.s.raw(big).startswith(b"HTTP/1.1 431 "))
        time.sleep(0.2)
        self.assertEqual(self.s.stderr(), before)

    def test_missing_lookup_writes_one_statement_log_entry(self):
        before_out = self.s.stdout()
        before_err = self.s.stderr()
        status, _, _ = self.s.request("GET", "/api/scripts/nosuchid")
        self.assertEqual(status, 404)
        deadline = time.time() + 5
        while time.time() < deadline and self.s.stdout() == before_out:
            time.sleep(0.02)
        entry = self.s.stdout()[len(before_out):]
        self.assertRegex(
            entry,
            r"^\r\n" + STAMP + r"\x1b\[31;1m\S+:\d+ \x1b\[35;1mrecord not found\n\x1b\[0m"
            r"\x1b\[33m\[\d+\.\d{3}ms\] \x1b\[34;1m\[rows:0\]\x1b\[0m "
            r"SELECT \* FROM `scripts` WHERE id = \"nosuchid\" AND expires_at > "
            r"\"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,3})?\" ORDER BY `scripts`.`id` LIMIT 1\n$")
        new_err = self.s.stderr()[len(before_err):]
        self.assertNotIn("record not found", new_err)


class Store(unittest.TestCase):
    def start_on(self, path, env=None):
        e = {"DB_PATH": path}
        e.update(env or {})
        return Server(env=e)

    def test_new_file_holds_exactly_the_schema_and_second_start_changes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "r.db")
            with self.start_on(path) as s:
                status, _, body = s.request("POST", "/api/scripts", host_header="localhost",
                                            body='{"content":"echo hi","runtime":"bash","expires_in":"1h"}')
                self.assertEqual(status, 201, body)
            self.assertEqual(schema(path), SCHEMA)
            digest = sha(path)
            mtime = os.stat(path).st_mtime_ns
            with self.start_on(path) as s:
                ident = __import__("json").loads(body)["id"]
                self.assertEqual(s.request("GET", "/raw/" + ident)[2], b"echo hi")
            self.assertEqual(sha(path), digest)
            self.assertEqual(os.stat(path).st_mtime_ns, mtime)

    def prepared(self, d, ddl, rows=(), indexes=()):
        path = os.path.join(d, "m.db")
        con = sqlite3.connect(path)
        con.execute(ddl)
        for ix in indexes:
            con.execute(ix)
        for r in rows:
            con.execute("INSERT INTO scripts VALUES (%s)" % ",".join("?" * len(r)), r)
        con.commit()
        con.close()
        return path

    def test_migrations(self):
        row6 = ("abcdefgh", "echo x", "bash", "0" * 64, "2200-01-01T00:00:00.000000000Z",
                "2024-01-01T00:00:00.000000000Z")
        full = ("CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text NOT NULL,"
                "`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,`created_at` datetime NOT NULL,"
                "PRIMARY KEY (`id`))")
        cases = {
            "missing column, empty table": (
                "CREATE TABLE scripts (id text, content text NOT NULL, runtime text NOT NULL, "
                "admin_token text NOT NULL, expires_at datetime NOT NULL, PRIMARY KEY (id))", (), True),
            "extra column kept": (
                full[:-len(",PRIMARY KEY (`id`))")] + ",`extra` text,PRIMARY KEY (`id`))",
                (row6 + ("kept",),), True),
            "wrong type rebuilt": (full.replace("`runtime` text", "`runtime` varchar"), (row6,), True),
            "wrong length rebuilt": (full.replace("`id` text", "`id` text(10)"), (row6,), True),
            "missing indexes created": (full, (row6,), True),
        }
        for name, (ddl, rows, ok) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = self.prepared(d, ddl, rows)
                with self.start_on(path) as s:
                    self.assertEqual(s.request("GET", "/health")[0], 200)
                    if rows:
                        self.assertEqual(s.request("GET", "/raw/abcdefgh")[2], b"echo x")
                    st, _, body = s.request("POST", "/api/scripts", host_header="localhost",
                                            body='{"content":"y","runtime":"sh","expires_in":"1h"}')
                    self.assertEqual(st, 201, body)
                names = {n for _, n, _ in schema(path)}
                self.assertTrue({"scripts", "idx_scripts_runtime", "idx_scripts_expires_at"} <= names)
                con = sqlite3.connect(path)
                cols = [r[1] for r in con.execute("PRAGMA table_info(scripts)")]
                con.close()
                self.assertEqual(cols[:6] if name != "missing column, empty table" else sorted(cols),
                                 ["id", "content", "runtime", "admin_token", "expires_at", "created_at"]
                                 if name != "missing column, empty table" else
                                 sorted(["id", "content", "runtime", "admin_token", "expires_at", "created_at"]))
                if name == "extra column kept":
                    self.assertIn("extra", cols)
                # a migrated file is left alone by the next start
                before = sha(path)
                with self.start_on(path):
                    pass
                self.assertEqual(sha(path), before)

    def test_missing_not_null_column_with_rows_is_fatal(self):
        with tempfile.TemporaryDirectory() as d:
            path = self.prepared(d, "CREATE TABLE scripts (id text, content text NOT NULL, runtime text NOT NULL, "
                                    "admin_token text NOT NULL, expires_at datetime NOT NULL, PRIMARY KEY (id))",
                                 (("abcdefgh", "x", "sh", "0" * 64, "2200-01-01T00:00:00.000000000Z"),))
            s = Server(env={"DB_PATH": path}, wait=False).start()
            code = s.wait_exit()
            s.tmp.cleanup()
            self.assertEqual(code, 1)
            self.assertRegex(s.stderr(), "^" + STAMP + "failed to migrate database: .+\n$")
            self.assertIn("ALTER TABLE `scripts` ADD `created_at` datetime NOT NULL", s.stdout())
            con = sqlite3.connect(path)
            self.assertEqual(con.execute("SELECT count(*) FROM scripts").fetchone()[0], 1)
            con.close()


if __name__ == "__main__":
    unittest.main()
