"""A script's life against the real server: create, run the command, read, delete, logs."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

# Each script computes something, so the output proves the interpreter ran it (an echo of the
# text would not contain 42).
PROGRAMS = {
    "bash": ('echo "bash ok $((6*7)) ${BASH_VERSION:+v}"\n', "bash ok 42 v"),
    "zsh": ('echo "zsh ok $((6*7)) ${ZSH_VERSION:+v}"\n', "zsh ok 42 v"),
    "sh": ('echo "sh ok $((6*7))"\n', "sh ok 42"),
    "fish": ("echo fish ok (math 6 '*' 7)\n", "fish ok 42"),
    "python3": ('import sys\nprint("python3 ok", 6 * 7, sys.version_info[0])\n', "python3 ok 42 3"),
    "node": ('console.log("node ok", 6 * 7, typeof process);\n', "node ok 42 object"),
    "ruby": ('puts "ruby ok #{6 * 7} #{RUBY_VERSION.empty? ? "" : "v"}"\n', "ruby ok 42 v"),
    "php": ('<?php\necho "php ok ", 6 * 7, " ", PHP_MAJOR_VERSION > 0 ? "v" : "", "\\n";\n',
            "php ok 42 v"),
}


def create_body(content, runtime, expires_in="1h"):
    return json.dumps({"content": content, "runtime": runtime, "expires_in": expires_in})


class Client:
    """A keep-alive connection that presents itself as `address` through X-Forwarded-For."""

    def __init__(self, server, address=None, host=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        self.headers = {}
        if address:
            self.headers["X-Forwarded-For"] = address
        if host:
            self.headers["Host"] = host

    def send(self, method, path, body=None):
        self.conn.request(method, path, body=body, headers=self.headers)
        r = self.conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()

    def close(self):
        self.conn.close()


class ScriptLifeTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env={"TRUSTED_PROXIES": "127.0.0.1"}).start()
        self.addCleanup(self.server.__exit__)

    def create(self, content, runtime="bash", expires_in="1h", host=None, address=None):
        client = Client(self.server, address=address, host=host)
        try:
            status, headers, body = client.send("POST", "/api/scripts",
                                                create_body(content, runtime, expires_in))
        finally:
            client.close()
        self.assertEqual(status, 201, body)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        return json.loads(body)

    def test_run_command_works_for_every_runtime(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        host = "localhost:%d" % self.server.port
        for runtime, (program, expected) in PROGRAMS.items():
            with self.subTest(runtime=runtime):
                if shutil.which(runtime) is None:
                    self.skipTest("interpreter %s is not installed" % runtime)
                created = self.create(program, runtime, host=host,
                                      address="198.51.100.%d" % len(runtime))
                url = "http://%s/raw/%s" % (host, created["id"])
                self.assertEqual(created["url"], url)
                self.assertEqual(created["command"], "curl %s | %s" % (url, runtime))
                run = subprocess.run(["/bin/sh", "-c", created["command"]], capture_output=True,
                                     timeout=120, stdin=subprocess.DEVNULL)
                out = run.stdout.decode("utf-8", "replace")
                self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
                self.assertEqual(out.strip(), expected, run.stderr.decode("utf-8", "replace"))

    def test_raw_download_and_detail_read_back(self):
        content = "#!/bin/sh\r\necho '%s %d %%' <&>\n\u4e2d\u6587\u5b57"
        created = self.create(content, "python3", expires_in="30d", host="example.com")
        self.assertTrue(created["url"].startswith("https://example.com/raw/"))
        status, headers, body = self.server.request("GET", "/raw/" + created["id"])
        self.assertEqual(status, 200)
        self.assertEqual(body, content.encode())
        self.assertEqual(headers["content-type"], "text/x-python; charset=utf-8")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="script.py"')
        self.assertEqual(headers["x-content-type-options"], "nosniff")

        status, _, body = self.server.request("GET", "/api/scripts/" + created["id"])
        self.assertEqual(status, 200)
        detail = json.loads(body)
        self.assertEqual(list(detail), sorted(detail))
        self.assertEqual(detail["content"], content)
        self.assertEqual(detail["content_length"], len(content.encode()))
        self.assertIs(detail["expired"], False)
        self.assertEqual(detail["expires_at"], created["expires_at"])
        self.assertIn(b"\\u003c\\u0026\\u003e", body)

    def test_concurrent_creates_get_distinct_ids_that_read_back(self):
        clients, per_client = 20, 10
        results = [[] for _ in range(clients)]
        errors = []

        def work(i):
            client = Client(self.server, address="203.0.113.%d" % (i + 1))
            try:
                for j in range(per_client):
                    content = "client %d script %d \u2713 <&> %%s\r\n" % (i, j)
                    status, _, body = client.send("POST", "/api/scripts",
                                                  create_body(content, "sh", "24h"))
                    results[i].append((status, body, content))
            except Exception as e:  # reported below, in the main thread
                errors.append(repr(e))
            finally:
                client.close()

        threads = [threading.Thread(target=work, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(errors, [])

        ids = set()
        for i in range(clients):
            self.assertEqual(len(results[i]), per_client)
            reader = Client(self.server, address="203.0.113.%d" % (i + 1))
            try:
                for status, body, content in results[i]:
                    self.assertEqual(status, 201, body)
                    created = json.loads(body)
                    ids.add(created["id"])
                    s, _, raw = reader.send("GET", "/raw/" + created["id"])
                    self.assertEqual((s, raw), (200, content.encode()))
                    s, _, detail = reader.send("GET", "/api/scripts/" + created["id"])
                    self.assertEqual(s, 200)
                    self.assertEqual(json.loads(detail)["content"], content)
            finally:
                reader.close()
        self.assertEqual(len(ids), clients * per_client)

    def test_parallel_deletes_with_the_token_succeed_once(self):
        created = self.create("echo bye", "bash")
        path = "/api/scripts/%s?token=%s" % (created["id"], created["admin_token"])
        parties = 8
        barrier = threading.Barrier(parties)
        statuses = []
        lock = threading.Lock()

        def work(i):
            client = Client(self.server, address="192.0.2.%d" % (i + 1))
            try:
                client.conn.connect()
                barrier.wait(30)
                status, headers, body = client.send("DELETE", path)
                with lock:
                    statuses.append((status, body, headers.get("content-type")))
            finally:
                client.close()

        threads = [threading.Thread(target=work, args=(i,)) for i in range(parties)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(statuses), parties)
        deleted = [s for s in statuses if s[0] == 204]
        self.assertEqual(deleted, [(204, b"", None)], statuses)
        for s in statuses:
            if s[0] != 204:
                self.assertEqual(s[:2], (404, b'{"error":"script not found or invalid token"}'))
        self.assertEqual(self.server.request("GET", "/raw/" + created["id"])[0], 404)

    def test_admin_token_never_reaches_the_logs(self):
        created = self.create("echo secret", "bash", host="localhost")
        token, script_id = created["admin_token"], created["id"]
        self.assertEqual(len(token), 64)

        self.assertEqual(self.server.request("GET", "/api/scripts/" + script_id)[0], 200)
        self.assertEqual(self.server.request("GET", "/raw/" + script_id)[0], 200)
        # A delete of an identifier that does not exist, then the real one; the token travels
        # in the query both times, also with a trailing slash (the router's redirect).
        self.assertEqual(
            self.server.request("DELETE", "/api/scripts/nope1234?token=" + token)[0], 404)
        self.assertEqual(
            self.server.request("DELETE", "/api/scripts/%s/?token=%s" % (script_id, token))[0],
            307)
        self.assertEqual(
            self.server.request("DELETE", "/api/scripts/%s?token=%s" % (script_id, token))[0],
            204)
        # Broken requests carrying the token: a body cut off inside a string, a malformed
        # request, and a malformed query escape next to it.
        status, _, body = self.server.request("POST", "/api/scripts",
                                              '{"content":"' + token + '","runtime":')
        self.assertEqual((status, body), (400, b'{"error":"unexpected EOF"}'))
        self.server.raw(("GET /api/scripts/x?token=%s HTTP/1.1\r\nHost: localhost\r\n"
                         "Bad header line %s\r\n\r\n" % (token, token)).encode(), read_timeout=2)
        self.server.request("GET", "/api/scripts/x?token=%s&bad=%%zz" % token)
        self.server.request("GET", "/nope?token=" + token)

        self.server.request("GET", "/health")
        self.assertTrue(self.server.wait_for_stderr("GET /health"))
        self.server.stop()
        logs = self.server.stdout() + self.server.stderr()
        self.assertIn("DELETE /api/scripts/" + script_id, logs)
        self.assertNotIn(token, logs)
        self.assertNotIn("token=", logs)


if __name__ == "__main__":
    unittest.main()
