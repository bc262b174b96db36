"""Crash safety: the server is killed with SIGKILL in the middle of a stream of creates and
restarted on the same file. The database must be intact and every create that was answered 201
must read back byte for byte."""
import http.client
import json
import os
import signal
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

WRITERS = 6
ROUNDS = 3


def content_for(writer, round_, n):
    # Varied sizes and non-ASCII text, so a torn or misplaced page would show in the bytes.
    return "#!/bin/sh\n# writer %d round %d script %d — ünïcödé 脚本\n%s\necho done\n" % (
        writer, round_, n, "x" * ((writer * 977 + n * 131) % 9000))


class Writer(threading.Thread):
    """Creates scripts on one keep-alive connection until the server goes away; keeps every
    answered create."""

    def __init__(self, port, writer, round_):
        super().__init__(daemon=True)
        self.port, self.writer, self.round = port, writer, round_
        self.answered = []  # (id, content)

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        n = 0
        while True:
            content = content_for(self.writer, self.round, n)
            body = json.dumps({"content": content, "runtime": "sh", "expires_in": "7d"})
            headers = {"Content-Type": "application/json",
                       "X-Forwarded-For": "10.%d.%d.%d" % (self.round, self.writer, n % 250 + 1)}
            try:
                conn.request("POST", "/api/scripts", body=body, headers=headers)
                r = conn.getresponse()
                data = r.read()
            except (OSError, http.client.HTTPException):
                return
            if r.status == 201:
                self.answered.append((json.loads(data)["id"], content))
            n += 1


class CrashSafetyTest(unittest.TestCase):
    def test_sigkill_during_creates_loses_nothing_answered(self):
        with Server(env={"TRUSTED_PROXIES": "127.0.0.1"}) as first:
            db_path = first.db_path
            first.stop()
            answered = []
            for round_ in range(ROUNDS):
                server = Server(env={"TRUSTED_PROXIES": "127.0.0.1"}, db_path=db_path).start()
                try:
                    writers = [Writer(server.port, w, round_) for w in range(WRITERS)]
                    for w in writers:
                        w.start()
                    # Kill once creates are flowing, at a moment that differs between rounds.
                    deadline = time.time() + 30
                    while sum(len(w.answered) for w in writers) < 40 + 25 * round_:
                        self.assertLess(time.time(), deadline, "creates did not flow")
                        time.sleep(0.005)
                    server.proc.send_signal(signal.SIGKILL)
                    server.proc.wait(10)
                    for w in writers:
                        w.join(30)
                        answered.extend(w.answered)
                finally:
                    server.stop()
                    server.tmp.cleanup()

            with Server(env={"TRUSTED_PROXIES": "127.0.0.1"}, db_path=db_path) as server:
                for script_id, content in answered:
                    status, headers, body = server.request("GET", "/raw/" + script_id)
                    self.assertEqual(status, 200, script_id)
                    self.assertEqual(body, content.encode("utf-8"), script_id)
                server.stop()

            db = sqlite3.connect(db_path)
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                rows = db.execute("SELECT count(*) FROM scripts").fetchone()[0]
            finally:
                db.close()
            # A create may have been committed but its answer lost to the kill; never fewer.
            self.assertGreaterEqual(rows, len(answered))
            self.assertGreater(len(answered), 0)


if __name__ == "__main__":
    unittest.main()
