"""Request text in the logs, against the real server: a path or an id holding control bytes
cannot forge log lines or colour the terminal, and a huge path does not make a huge line."""
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

STAMP = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
FORGED = b"2024/01/01 00:00:00 [200] GET /forged"


def captured(pump):
    """Everything the server wrote to one of its streams so far, as bytes."""
    with pump.lock:
        return bytes(pump.data)


def wait_until(check, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.02)
    return check()


def get(server, target):
    """One GET with the target sent byte for byte; returns the status code."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        answer = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer.extend(chunk)
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", bytes(answer))
    if not m:
        raise AssertionError("no answer to %r" % target[:80])
    return int(m.group(1))


def stray_controls(data, allowed=b"\n"):
    return sorted({b for b in data if (b < 0x20 or b == 0x7f) and b not in allowed})


class RequestLogTest(unittest.TestCase):
    def test_control_bytes_and_long_paths_log_one_safe_line_each(self):
        long_path = b"/" + b"a" * (1000 * 1024)
        cases = [
            (b"/%0A2024/01/01%2000:00:00%20[200]%20GET%20/forged",
             b"/\\x0a2024/01/01 00:00:00 [200] GET /forged"),
            (b"/%0D%0A%1B[31mred%1B[0m", b"/\\x0d\\x0a\\x1b[31mred\\x1b[0m"),
            (b"/nul%00byte", b"/nul\\x00byte"),
            (b"/%7F%C2%85%FF", b"/\\x7f\\xc2\\x85\\xff"),
            (b"/%E4%B8%AD%E6%96%87", "/中文".encode()),
            (long_path, long_path[:1024] + b"...[%d more bytes]" % (len(long_path) - 1024)),
        ]
        with Server() as s:
            before = len(captured(s.err))
            statuses = [get(s, target) for target, _ in cases]  # the front end answers 200
            # One entry per request: the request log is written after the answer.
            self.assertTrue(wait_until(
                lambda: captured(s.err)[before:].count(b"] GET /") >= len(cases)))
            time.sleep(0.2)  # anything more that was going to come
            log = captured(s.err)[before:]

        self.assertEqual(stray_controls(log), [])
        lines = log.split(b"\n")
        self.assertEqual(lines[-1], b"")
        request_lines = [l for l in lines if b"] GET " in l]
        self.assertEqual(len(request_lines), len(cases), [l[:120] for l in request_lines])
        for line, status, (target, logged) in zip(request_lines, statuses, cases):
            self.assertRegex(line, b"^" + STAMP + rb"\[\d{3}\] GET ")
            self.assertEqual(line[20:].split(b" (")[0], b"[%d] GET " % status + logged, target[:60])
            self.assertLess(len(line), 1200)
        self.assertFalse([l for l in lines if l.startswith(FORGED)])


class StatementLogTest(unittest.TestCase):
    # An id that, written raw, would end the entry and start a forged, coloured one.
    FORGED_ID = (b"x%0D%0A2024-01-01%2000:00:00%20%1B[31;1mforged.cpp:1%20record%20not%20found"
                 b"%1B]0;owned%07%C2%9B")
    LOGGED_ID = (b"x\\x0d\\x0a2024-01-01 00:00:00 \\x1b[31;1mforged.cpp:1 record not found"
                 b"\\x1b]0;owned\\x07\\xc2\\x9b")

    def lookup_entry(self, server, id_in_path):
        before = len(captured(server.out))
        self.assertEqual(get(server, b"/api/scripts/" + id_in_path), 404)
        self.assertTrue(wait_until(lambda: captured(server.out)[before:].endswith(b"LIMIT 1\n")))
        return captured(server.out)[before:]

    def test_id_from_the_path_is_escaped_in_the_statement_log(self):
        with Server() as s:
            plain = self.lookup_entry(s, b"plainid")
            forged = self.lookup_entry(s, self.FORGED_ID)

        self.assertIn(b'WHERE id = "plainid" AND ', plain)
        self.assertIn(b'WHERE id = "' + self.LOGGED_ID + b'" AND ', forged)
        # Line breaks and escape sequences are the entry's own only: as many as in a plain one.
        for b in b"\r\n\x1b":
            self.assertEqual(forged.count(b), plain.count(b), "byte 0x%02x" % b)
        self.assertEqual(stray_controls(forged, allowed=b"\r\n\x1b"), [])
        self.assertNotIn(b"\xc2\x9b", forged)


if __name__ == "__main__":
    unittest.main()
