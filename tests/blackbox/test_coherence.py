"""Another program changing the database file under the running server, against the real
executable: a script the server has read (and keeps in memory) and then deleted, expired or
hidden with sqlite3 from this process stops being served within a second; a renamed table is an
internal error until it is renamed back, and a deleted file fails lookups instead of answering
from memory."""
import http.client
import json
import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

ENV = {"TRUSTED_PROXIES": "127.0.0.1"}
# How soon a commit by another program must be honoured.
HONOURED_WITHIN = 1.0
# How long to keep asking after that, so a failure says how late the answer came.
GIVE_UP_AFTER = 5.0

NOT_FOUND_JSON = {"error": "script not found or expired"}
NOT_FOUND_RAW = b"script not found or expired\n"

_address = [0]


def next_address():
    """A client address of its own for each request, so the rate limits never interfere."""
    _address[0] += 1
    n = _address[0]
    return "10.88.%d.%d" % (n // 250, n % 250 + 1)


def call(server, method, path, body=None):
    """One request on a fresh connection: (status, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    headers = {"X-Forwarded-For": next_address()}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = json.dumps(body).encode()
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def created(server, content):
    status, data = call(server, "POST", "/api/scripts",
                        {"content": content, "runtime": "sh", "expires_in": "1h"})
    assert status == 201, (status, data)
    return json.loads(data)["id"]


def read_often(server, id_, content):
    """Reads the script a few times both ways, so the server has it in memory; returns its
    details."""
    for _ in range(3):
        status, data = call(server, "GET", "/api/scripts/" + id_)
        assert status == 200 and json.loads(data)["content"] == content, (status, data)
        status, raw = call(server, "GET", "/raw/" + id_)
        assert (status, raw) == (200, content.encode()), (status, raw)
    return json.loads(data)


def outside(db_path, *statements):
    """Runs the statements from a connection of this process, each committed at once."""
    conn = sqlite3.connect(db_path, timeout=5, isolation_level=None)
    try:
        for sql, args in statements:
            conn.execute(sql, args)
    finally:
        conn.close()


def stored_time(seconds):
    """An instant in the stored form: YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ, UTC."""
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000000000Z"


class CoherenceTest(unittest.TestCase):
    def settle(self, server, id_, want_json, want_raw):
        """Asks for the script both ways until both answers are the wanted (status, body);
        returns the seconds it took, or fails after GIVE_UP_AFTER."""
        start = time.monotonic()
        last = None
        while time.monotonic() - start < GIVE_UP_AFTER:
            status, data = call(server, "GET", "/api/scripts/" + id_)
            got_json = (status, json.loads(data))
            got_raw = call(server, "GET", "/raw/" + id_)
            if got_json == want_json and got_raw == want_raw:
                return time.monotonic() - start
            last = (got_json, got_raw)
            time.sleep(0.02)
        self.fail("still %r after %.1f s" % (last, GIVE_UP_AFTER))

    def test_rows_deleted_or_expired_elsewhere_stop_being_served(self):
        past = stored_time(time.time() - 60)
        cases = [
            ("deleted", "DELETE FROM scripts WHERE id = ?", ()),
            ("expiry moved into the past", "UPDATE scripts SET expires_at = ? WHERE id = ?",
             (past,)),
        ]
        with Server(env=ENV) as server:
            kept = created(server, "echo kept\n")
            read_often(server, kept, "echo kept\n")
            for name, sql, args in cases:
                with self.subTest(name):
                    content = "echo %s\n" % name
                    id_ = created(server, content)
                    read_often(server, id_, content)
                    outside(server.db_path, (sql, args + (id_,)))
                    took = self.settle(server, id_, (404, NOT_FOUND_JSON), (404, NOT_FOUND_RAW))
                    self.assertLess(took, HONOURED_WITHIN)
                    # The rows nobody touched are still answered.
                    read_often(server, kept, "echo kept\n")

    def test_a_renamed_table_is_an_error_until_it_is_renamed_back(self):
        with Server(env=ENV) as server:
            id_ = created(server, "echo renamed\n")
            details = read_often(server, id_, "echo renamed\n")

            outside(server.db_path, ("ALTER TABLE scripts RENAME TO x", ()))
            took = self.settle(server, id_, (500, {"error": "internal error"}),
                               (500, b"internal error\n"))
            self.assertLess(took, HONOURED_WITHIN)

            outside(server.db_path, ("ALTER TABLE x RENAME TO scripts", ()))
            took = self.settle(server, id_, (200, details), (200, b"echo renamed\n"))
            self.assertLess(took, HONOURED_WITHIN)
            read_often(server, id_, "echo renamed\n")
            # Writes work on the table that is back.
            other = created(server, "echo after\n")
            read_often(server, other, "echo after\n")

    def test_a_deleted_file_fails_lookups_instead_of_answering_from_memory(self):
        with Server(env=ENV) as server:
            id_ = created(server, "echo lost\n")
            read_often(server, id_, "echo lost\n")
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.remove(server.db_path + suffix)
                except FileNotFoundError:
                    pass
            took = self.settle(server, id_, (500, {"error": "internal error"}),
                               (500, b"internal error\n"))
            self.assertLess(took, HONOURED_WITHIN)
            line = ("database file %s was removed or replaced; writes are refused until restart"
                    % server.db_path)
            self.assertEqual(server.stderr().count(line), 1, server.stderr())


if __name__ == "__main__":
    unittest.main()
