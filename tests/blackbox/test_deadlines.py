"""Connections that hold the server without doing their part are closed: deadlines for a header
block, a body, an answer and the idle time between requests; a cap on one client's concurrent
connections; and when the descriptors run short, the longest idle connections give way to a new
client. Every attack here runs against the real executable with short deadlines set through the
environment, and every socket has a timeout.

Tests that need the default deadlines (a minute and more) run only with RUNBOLT_SLOW_TESTS=1."""
import json
import os
import re
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

SLOW = os.environ.get("RUNBOLT_SLOW_TESTS") == "1"
SHORT = {"READ_HEADER_TIMEOUT": "1", "READ_BODY_TIMEOUT": "1", "WRITE_TIMEOUT": "1",
         "IDLE_TIMEOUT": "1"}
HEALTH = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"


def setUpModule():
    # The descriptor test holds about a thousand connections from this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def dial(port, source="127.0.0.1", host="127.0.0.1", timeout=10):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def read_answer(s):
    """One answer with a Content-Length; returns (status, body) or raises on a closed socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data[:80])
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the middle of an answer")
        body += chunk
    return int(head.split(b" ")[1]), head, body


def wait_closed(s, timeout=10):
    """Reads until the peer closes; returns what was read. Fails when it stays open."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data
    except socket.timeout:
        raise AssertionError("still open after %ss; read %r" % (timeout, data[:80]))


def is_closed(s):
    """Whether the peer has closed s, without waiting."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(10)


def health_from(port, source="127.0.0.1", host="127.0.0.1"):
    with dial(port, source, host) as s:
        s.sendall(HEALTH)
        return read_answer(s)[0]


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def log_lines_after_start(server):
    return [l for l in server.stderr_lines() if "Listening on" not in l]


class LimitedServer(Server):
    """A server started with a soft and hard descriptor limit of its own."""

    def __init__(self, nofile, **kw):
        super().__init__(**kw)
        self.nofile = nofile

    def start(self):
        limit = self.nofile

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        from harness import _Pump
        self.proc = subprocess.Popen([self.bin], env=self.env, cwd=self.cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit_descriptors)
        self.out = _Pump(self.proc.stdout)
        self.err = _Pump(self.proc.stderr)
        self.out.start()
        self.err.start()
        self.wait_ready()
        return self


class DeadlineTest(unittest.TestCase):
    """Each deadline at 1 s: the connection that misses it is closed, with nothing logged."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=SHORT).start()
        status, _, index = cls.server.request("GET", "/")
        assert status == 200, status
        cls.asset = re.search(rb'src="(/assets/[^"]+\.js)"', index).group(1)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.logged_before = len(self.server.stderr_lines())

    def assertNothingLogged(self):
        # Only requests that were answered leave a line; a closed connection leaves none.
        time.sleep(0.2)
        new = self.server.stderr_lines()[self.logged_before:]
        self.assertEqual([l for l in new if "/health" not in l and self.asset.decode() not in l],
                         [], "a closed connection was logged")

    def test_idle_keepalive_connection_is_closed(self):
        with dial(self.server.port) as s:
            s.sendall(HEALTH)
            self.assertEqual(read_answer(s)[0], 200)
            self.assertEqual(wait_closed(s), b"")
        self.assertNothingLogged()

    def test_silent_new_connection_is_closed(self):
        with dial(self.server.port) as s:
            self.assertEqual(wait_closed(s), b"")
        self.assertNothingLogged()

    def test_header_trickled_one_line_at_a_time_is_closed(self):
        # Each line arrives well inside the deadline; the whole block never does.
        with dial(self.server.port) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")
            closed = False
            for i in range(60):
                try:
                    s.sendall(b"X-Line-%d: %d\r\n" % (i, i))
                except OSError:
                    closed = True
                    break
                if is_closed(s):
                    closed = True
                    break
                time.sleep(0.2)
            self.assertTrue(closed, "a header trickled over 12 s was still being read")
        self.assertNothingLogged()

    def test_new_connection_header_deadline_runs_from_accept(self):
        # Silent for most of the deadline, then a complete header: too late all the same.
        with dial(self.server.port) as s:
            time.sleep(0.6)
            s.sendall(b"GET /health HTTP/1.1\r\n")
            time.sleep(1.0)
            try:
                s.sendall(b"Host: localhost\r\n\r\n")
            except OSError:
                pass
            self.assertEqual(wait_closed(s), b"")

    def test_stalled_body_is_closed(self):
        with dial(self.server.port) as s:
            s.sendall(b"POST /api/scripts HTTP/1.1\r\nHost: localhost\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"con")
            self.assertEqual(wait_closed(s), b"")
        self.assertNothingLogged()

    def test_body_that_keeps_arriving_is_read_to_the_end(self):
        # Slower overall than the deadline, but never without progress for long.
        body = json.dumps({"content": "echo hi\n", "runtime": "bash", "expires_in": "1h"}).encode()
        with dial(self.server.port) as s:
            s.sendall(b"POST /api/scripts HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                      b"application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
            pieces = [body[i:i + 8] for i in range(0, len(body), 8)]
            start = time.monotonic()
            for piece in pieces:
                s.sendall(piece)
                time.sleep(0.15)
            self.assertGreater(time.monotonic() - start, 1.0)
            status, _, _ = read_answer(s)
            self.assertEqual(status, 201)

    def test_client_that_never_reads_a_large_answer_is_closed(self):
        ASKED = 400
        pid = self.server.proc.pid
        before = open_fds(pid)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.server.port))
        try:
            request = b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % self.asset
            try:
                # About 70 MB of answers asked for: far more than the kernel's buffers on both
                # sides hold, so the server cannot finish and go idle.
                s.sendall(request * ASKED)
            except OSError:
                pass
            # The server holds the connection while its answer is stuck, then lets go.
            deadline = time.monotonic() + 15
            while open_fds(pid) > before and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLessEqual(open_fds(pid), before, "the stuck connection was not closed")
            # What the client can still read is a fraction of what it asked for.
            got = len(wait_closed(s, timeout=10))
            self.assertLess(got, ASKED * 170000)
        finally:
            s.close()
        self.assertEqual(health_from(self.server.port), 200)

    def test_requests_on_a_busy_connection_are_not_cut_off(self):
        # Back-to-back requests for longer than every deadline on one connection.
        with dial(self.server.port) as s:
            stop = time.monotonic() + 2.5
            n = 0
            while time.monotonic() < stop:
                s.sendall(HEALTH)
                self.assertEqual(read_answer(s)[0], 200)
                n += 1
                time.sleep(0.1)
            self.assertGreater(n, 5)


class SettingsTest(unittest.TestCase):
    def test_invalid_values_end_the_start_up(self):
        cases = [
            ("READ_HEADER_TIMEOUT", "0"),
            ("READ_HEADER_TIMEOUT", "-1"),
            ("READ_BODY_TIMEOUT", "abc"),
            ("READ_BODY_TIMEOUT", "1s"),
            ("WRITE_TIMEOUT", " 1"),
            ("WRITE_TIMEOUT", "inf"),
            ("IDLE_TIMEOUT", "nan"),
            ("IDLE_TIMEOUT", "1e3"),
            ("IDLE_TIMEOUT", "0.0"),
            ("IDLE_TIMEOUT", "."),
            ("IDLE_TIMEOUT", "1.2.3"),
            ("MAX_CONNS_PER_CLIENT", "0"),
            ("MAX_CONNS_PER_CLIENT", "1.5"),
            ("MAX_CONNS_PER_CLIENT", "-3"),
            ("MAX_CONNS_PER_CLIENT", "+3"),
            ("MAX_CONNS_PER_CLIENT", "many"),
        ]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                server = Server(env={name: value}, wait=False).start()
                try:
                    code = server.wait_exit(20)
                    self.assertEqual(code, 1)
                    self.assertIn('invalid %s value "%s"' % (name, value), server.stderr())
                    self.assertNotIn("Listening on", server.stderr())
                finally:
                    server.stop()
                    server.tmp.cleanup()

    def test_valid_values_start(self):
        env = {"READ_HEADER_TIMEOUT": "0.5", "READ_BODY_TIMEOUT": "2.", "WRITE_TIMEOUT": "30",
               "IDLE_TIMEOUT": "0.25", "MAX_CONNS_PER_CLIENT": "3"}
        with Server(env=env) as server:
            self.assertEqual(health_from(server.port), 200)


class PerClientCapTest(unittest.TestCase):
    def hold(self, port, source, n):
        conns = []
        for _ in range(n):
            conns.append(dial(port, source))
        return conns

    def test_connection_over_the_cap_is_closed_while_others_get_in(self):
        with Server() as server:
            held = self.hold(server.port, "127.0.0.2", 128)
            try:
                with dial(server.port, "127.0.0.2") as extra:
                    self.assertEqual(wait_closed(extra), b"")
                # The held ones are all served, and another address still gets in.
                held[-1].sendall(HEALTH)
                self.assertEqual(read_answer(held[-1])[0], 200)
                self.assertFalse(any(is_closed(c) for c in held))
                self.assertEqual(health_from(server.port, "127.0.0.3"), 200)
                # A slot given back is free for the same client again.
                held.pop(0).close()
                deadline = time.monotonic() + 10
                while True:
                    try:
                        self.assertEqual(health_from(server.port, "127.0.0.2"), 200)
                        break
                    except (ConnectionError, OSError):
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.05)
            finally:
                for c in held:
                    c.close()

    def test_ipv6_clients_count_by_their_address(self):
        # ::1 is its own client: the 127.0.0.x cap does not touch it.
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        with Server(env={"MAX_CONNS_PER_CLIENT": "2"}) as server:
            held = self.hold(server.port, "127.0.0.1", 2)
            try:
                self.assertEqual(health_from(server.port, "::1", "::1"), 200)
                with dial(server.port, "::1", "::1") as a, dial(server.port, "::1", "::1") as b:
                    with dial(server.port, "::1", "::1") as c:
                        self.assertEqual(wait_closed(c), b"")
                    a.sendall(HEALTH)
                    self.assertEqual(read_answer(a)[0], 200)
            finally:
                for c in held:
                    c.close()

    def test_trusted_proxy_is_not_capped(self):
        with Server(env={"TRUSTED_PROXIES": "127.0.0.2", "MAX_CONNS_PER_CLIENT": "4"}) as server:
            held = self.hold(server.port, "127.0.0.2", 40)
            try:
                for c in held[::8] + held[-1:]:
                    c.sendall(HEALTH)
                    self.assertEqual(read_answer(c)[0], 200)
                # An address that is not trusted is still capped.
                others = self.hold(server.port, "127.0.0.3", 5)
                try:
                    self.assertEqual(wait_closed(others[-1]), b"")
                finally:
                    for c in others:
                        c.close()
            finally:
                for c in held:
                    c.close()


class DescriptorPressureTest(unittest.TestCase):
    """On a 1,024-descriptor limit, a few hosts hold a thousand idle connections; a new client
    still gets its answer, and the connections closed for it were the longest idle."""

    def test_new_client_gets_in_and_longest_idle_give_way(self):
        if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 1200:
            self.skipTest("this process may not open 1,200 descriptors")
        sources = ["127.0.0.%d" % i for i in range(2, 10)]
        held = []
        with LimitedServer(1024) as server:
            try:
                for i in range(1000):
                    s = dial(server.port, sources[i % len(sources)])
                    if i % 2:
                        # Half of them idle after one request, half never say a word.
                        s.sendall(HEALTH)
                        read_answer(s)
                    held.append(s)
                    if i % 100 == 99:
                        time.sleep(0.05)  # spread out, so "longest idle" is clear-cut
                self.assertEqual(health_from(server.port, "127.0.0.1"), 200)
                self.assertEqual(health_from(server.port, "::1", "::1") if has_ipv6() else 200, 200)
                closed = [i for i, s in enumerate(held) if is_closed(s)]
                self.assertGreater(len(closed), 0, "nothing was closed")
                self.assertLess(len(closed), 200)
                # The closed ones are the first opened, give or take one batch per loop.
                self.assertLess(max(closed), len(closed) + 64, closed)
                self.assertEqual(server.proc.poll(), None)
            finally:
                for s in held:
                    s.close()


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(SLOW, "set RUNBOLT_SLOW_TESTS=1 for the tests with the default deadlines")
class DefaultDeadlineTest(unittest.TestCase):
    def test_default_deadlines(self):
        with Server() as server:
            silent = dial(server.port)
            idle = dial(server.port, "127.0.0.2")
            idle.sendall(HEALTH)
            self.assertEqual(read_answer(idle)[0], 200)
            try:
                time.sleep(50)
                self.assertFalse(is_closed(silent), "a silent connection closed before 60 s")
                self.assertFalse(is_closed(idle), "an idle connection closed before 75 s")
                self.assertEqual(wait_closed(silent, timeout=25), b"")
                self.assertFalse(is_closed(idle), "an idle connection closed before 75 s")
                self.assertEqual(wait_closed(idle, timeout=30), b"")
            finally:
                silent.close()
                idle.close()


if __name__ == "__main__":
    unittest.main()
