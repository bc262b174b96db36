"""The store under pressure from outside the process, against the real executable: another
process holding the database's write lock (writes answer 503 with Retry-After within their
deadline, reads keep being answered), and the database file deleted under the running server
(writes are refused rather than answered 201 into a file that no longer exists)."""
import http.client
import json
import os
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

ENV = {"TRUSTED_PROXIES": "127.0.0.1"}
# The store's write deadline is 5 s; a write waits for another process's lock at most that long.
# One after another on the writer, the create and the delete used to take 5 s and 10 s.
ANSWER_WITHIN = 8.0

_address = [0]


def next_address():
    """A client address of its own for each request, so the rate limits never interfere."""
    _address[0] += 1
    n = _address[0]
    return "10.77.%d.%d" % (n // 250, n % 250 + 1)


def call(server, method, path, body=None, timeout=30):
    """One request on a fresh connection: (status, lower-case headers, body bytes, seconds)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    headers = {"X-Forwarded-For": next_address()}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = json.dumps(body).encode()
    start = time.monotonic()
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data, time.monotonic() - start
    finally:
        conn.close()


def create(server, content):
    return call(server, "POST", "/api/scripts",
                {"content": content, "runtime": "sh", "expires_in": "1h"})


def created(server, content):
    status, _, data, _ = create(server, content)
    assert status == 201, (status, data)
    doc = json.loads(data)
    return doc["id"], doc["admin_token"]


class InBackground(threading.Thread):
    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn, self.result, self.error = fn, None, None

    def run(self):
        try:
            self.result = self.fn()
        except Exception as e:  # reported by the test, not lost in the thread
            self.error = e


class WriteLockHeldElsewhereTest(unittest.TestCase):
    def test_writes_answer_503_in_time_while_reads_are_served(self):
        with Server(env=ENV) as first:
            db_path = first.db_path
            kept_id, _ = created(first, "echo kept\n")
            doomed_id, doomed_token = created(first, "echo doomed\n")
            first.stop()
            # A fresh process: its read cache is empty, so reads below go to the file.
            server = Server(env=ENV, db_path=db_path).start()
            try:
                other = sqlite3.connect(db_path, timeout=10, isolation_level=None)
                other.execute("BEGIN IMMEDIATE")
                try:
                    creating = InBackground(lambda: create(server, "echo blocked\n"))
                    deleting = InBackground(lambda: call(
                        server, "DELETE", "/api/scripts/%s?token=%s" % (doomed_id, doomed_token)))
                    creating.start()
                    deleting.start()
                    time.sleep(0.2)  # let both reach the store before reading

                    status, headers, data, _ = call(server, "GET", "/raw/" + kept_id)
                    self.assertEqual((status, data), (200, b"echo kept\n"))
                    status, _, data, _ = call(server, "GET", "/api/scripts/" + doomed_id)
                    self.assertEqual(status, 200, data)

                    for name, t in (("create", creating), ("delete", deleting)):
                        t.join(30)
                        self.assertFalse(t.is_alive(), name + " got no answer")
                        self.assertIsNone(t.error, name)
                        status, headers, data, took = t.result
                        with self.subTest(name):
                            self.assertEqual(status, 503, data)
                            self.assertEqual(headers.get("retry-after"), "5")
                            self.assertEqual(json.loads(data), {"error": "service unavailable"})
                            self.assertLess(took, ANSWER_WITHIN)
                finally:
                    other.execute("ROLLBACK")
                    other.close()

                # The lock is gone: writes work again, and the refused delete removed nothing.
                status, _, data, _ = create(server, "echo after\n")
                self.assertEqual(status, 201, data)
                status, _, data, _ = call(
                    server, "DELETE", "/api/scripts/%s?token=%s" % (doomed_id, doomed_token))
                self.assertEqual(status, 204, data)
                self.assertEqual(call(server, "GET", "/raw/" + kept_id)[0], 200)
            finally:
                server.stop()
                server.tmp.cleanup()


class DatabaseFileDeletedTest(unittest.TestCase):
    def test_writes_are_refused_and_nothing_answered_201_is_lost(self):
        with Server(env=ENV) as first:
            db_path = first.db_path
            before_id, before_token = created(first, "echo before\n")
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.remove(db_path + suffix)
                except FileNotFoundError:
                    pass

            answered = []
            for i in range(3):
                status, _, data, _ = create(first, "echo after %d\n" % i)
                if status == 201:
                    answered.append(json.loads(data)["id"])
                self.assertEqual((status, json.loads(data)), (500, {"error": "internal error"}))
            status, _, data, _ = call(
                first, "DELETE", "/api/scripts/%s?token=%s" % (before_id, before_token))
            self.assertEqual((status, json.loads(data)), (500, {"error": "internal error"}))

            line = ("database file %s was removed or replaced; writes are refused until restart"
                    % db_path)
            self.assertTrue(first.wait_for_stderr(line), first.stderr())
            self.assertEqual(first.stderr().count(line), 1, first.stderr())
            first.stop()

            # A restart opens a new, empty file at the path (in the first server's directory);
            # every create answered 201 is in it, and writes work again.
            with Server(env=ENV, db_path=db_path) as again:
                for id_ in answered:
                    self.assertEqual(call(again, "GET", "/raw/" + id_)[0], 200, id_)
                new_id, _ = created(again, "echo new\n")
                self.assertEqual(call(again, "GET", "/raw/" + new_id)[0], 200)
            self.assertFalse(answered)


if __name__ == "__main__":
    unittest.main()
