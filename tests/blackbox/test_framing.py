"""Request framing and the bounds on what the server buffers for a request, against the real
executable: endless chunk extensions and trailer sections, a mebibyte of tiny header fields on
ten connections at once, Transfer-Encoding that would let a second request hide in a body, and
an HTTP/1.0 create without Host. Every socket has a timeout; each attack is the fixture."""
import json
import os
import socket
import sqlite3
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

MiB = 1 << 20
TIMEOUT = 20  # seconds any one socket operation may take; the answers come in well under that


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no " + key)


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


class Reader(threading.Thread):
    """Reads a connection until the server closes it, while the test goes on sending."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = bytearray()
        self.closed = False

    def run(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.data.extend(chunk)
        except socket.timeout:
            return
        except OSError:
            pass  # a reset after the answer: the server closed with our bytes unread
        self.closed = True


def stream(port, head, unit, total):
    """Sends head, then unit repeated up to total bytes or until the server stops taking them;
    returns (what the server answered, whether it closed the connection, bytes sent)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    reader = Reader(s)
    reader.start()
    block = unit * (65536 // len(unit) + 1)
    sent = 0
    try:
        s.sendall(head)
        while sent < total:
            s.sendall(block)
            sent += len(block)
    except OSError:
        pass  # refused and closed while we were sending
    reader.join(TIMEOUT + 5)
    s.close()
    return bytes(reader.data), reader.closed, sent


class FramingTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()
        self.addCleanup(self.server.__exit__)
        self.pid = self.server.proc.pid
        # Warm up the event loops and the allocator so that growth below is the attack's.
        for _ in range(8):
            status, _, _ = self.server.request("GET", "/health")
            self.assertEqual(status, 200)

    def assert_memory_bounded(self, before, limit_kib, what):
        if sanitized(self.pid):
            return  # a sanitizer's allocator keeps freed memory in quarantine
        peak = status_kib(self.pid, "VmHWM")
        self.assertLessEqual(peak - before, limit_kib,
                             "%s: resident memory peaked at %d KiB from %d KiB" % (what, peak, before))

    def assert_alive(self):
        status, _, body = self.server.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"ok"}'))

    def test_endless_chunk_extension_and_trailer_are_cut_off(self):
        chunked = b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("endless chunk extension", chunked + b"1", b";ext=v", b"HTTP/1.1 400 "),
            ("endless chunk-size digits", chunked, b"0", b"HTTP/1.1 400 "),
            ("endless trailer section", chunked + b"1\r\nx\r\n0\r\n", b"a: b\r\n",
             b"HTTP/1.1 431 "),
            ("endless trailer field", chunked + b"0\r\nX: ", b"y", b"HTTP/1.1 431 "),
            ("empty extensions on one-byte chunks", chunked, b"1;\r\nx\r\n", b"HTTP/1.1 400 "),
        ]
        for name, head, unit, want in cases:
            with self.subTest(name):
                before = status_kib(self.pid, "VmHWM")
                answer, closed, sent = stream(self.server.port, head, unit, 16 * MiB)
                self.assertTrue(answer.startswith(want), (name, answer[:100]))
                self.assertTrue(closed, name + ": connection left open")
                self.assert_memory_bounded(before, 4 * 1024, name)
        self.assert_alive()
        self.assertEqual(self.server.stderr().count("POST /api/scripts"), 0, "a refusal was logged")

    def test_tiny_fields_on_ten_connections_get_431_at_once(self):
        head = b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
        request = head + b"a:\r\n" * ((MiB - len(head) - 2) // 4) + b"\r\n"
        before = status_kib(self.pid, "VmRSS")
        socks = [socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT)
                 for _ in range(10)]
        readers = [Reader(s) for s in socks]
        for r in readers:
            r.start()
        # The header is complete; the body never comes. The answer may not wait for it.
        for s in socks:
            s.sendall(request)
        for r in readers:
            r.join(TIMEOUT + 5)
        for s in socks:
            s.close()
        for r in readers:
            self.assertTrue(bytes(r.data).startswith(b"HTTP/1.1 431 "), bytes(r.data[:100]))
            self.assertTrue(r.closed)
        # Each connection may buffer its header block (1 MiB) while it arrives; parsed fields are
        # capped. Without the cap these ten held 16 MiB each.
        self.assert_memory_bounded(before, 24 * 1024, "ten connections of tiny fields")
        self.assert_alive()

    def test_transfer_encoding_cannot_hide_a_second_request(self):
        second = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            (b"Transfer-Encoding: identity\r\n", b"HTTP/1.1 400 "),
            (b"Transfer-Encoding: gzip\r\n", b"HTTP/1.1 400 "),
            (b"Transfer-Encoding: chunked, identity\r\n", b"HTTP/1.1 400 "),
            (b"Transfer-Encoding: identity\r\nContent-Length: %d\r\n" % len(second),
             b"HTTP/1.1 400 "),
            (b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"HTTP/1.1 400 "),
            (b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"HTTP/1.1 400 "),
            (b"Transfer-Encoding: gzip, chunked\r\n", b"HTTP/1.1 501 "),
        ]
        for fields, want in cases:
            with self.subTest(fields):
                answer = self.server.raw(b"POST /api/scripts HTTP/1.1\r\nHost: x\r\n" + fields +
                                         b"\r\n0\r\n\r\n" + second, read_timeout=TIMEOUT)
                self.assertTrue(answer.startswith(want), answer[:200])
                self.assertEqual(answer.count(b"HTTP/1."), 1, answer)
                self.assertNotIn(b'"status":"ok"', answer)
        # Transfer-Encoding means nothing to HTTP/1.0: refused, and the rest is never read.
        answer = self.server.raw(b"POST /api/scripts HTTP/1.0\r\nHost: x\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second,
                                 read_timeout=TIMEOUT)
        self.assertTrue(answer.startswith(b"HTTP/1.0 400 "), answer[:200])
        self.assertEqual(answer.count(b"HTTP/1."), 1, answer)

    def test_http10_create_without_host_is_refused_and_stores_nothing(self):
        body = json.dumps({"content": "echo hi", "runtime": "bash", "expires_in": "1h"}).encode()
        answer = self.server.raw(b"POST /api/scripts HTTP/1.0\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n" % len(body) + body,
                                 read_timeout=TIMEOUT)
        self.assertTrue(answer.startswith(b"HTTP/1.0 400 "), answer[:200])
        self.assertNotIn(b"curl", answer)
        db = sqlite3.connect("file:%s?mode=ro" % self.server.db_path, uri=True)
        try:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM scripts").fetchone()[0], 0)
        finally:
            db.close()
        # With a Host the same request is served.
        answer = self.server.raw(b"POST /api/scripts HTTP/1.0\r\nHost: localhost\r\n"
                                 b"Content-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n" % len(body) + body,
                                 read_timeout=TIMEOUT)
        self.assertTrue(answer.startswith(b"HTTP/1.0 201 "), answer[:200])
        self.assertIn(b"localhost", answer)


if __name__ == "__main__":
    unittest.main()
