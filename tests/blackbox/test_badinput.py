"""Bad input never crashes the server or loses data: random bytes, truncated requests, oversized
headers and bodies, clients that vanish mid-request or mid-answer. Afterwards the server still
answers, every script written before reads back, its descriptors are all closed again and its
memory is back at the level it had before."""
import json
import os
import random
import re
import socket
import struct
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

MiB = 1 << 20


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s


def vanish(s):
    """Closes with a reset instead of an orderly shutdown, as a crashed client would."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def send_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass  # the server may refuse and close before everything is sent


def read_some(s, limit=1 << 16):
    out = bytearray()
    try:
        while len(out) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            out.extend(chunk)
    except OSError:
        pass
    return bytes(out)


class Attacks:
    def __init__(self, port, asset, seed):
        self.port, self.asset = port, asset
        self.rng = random.Random(seed)

    def random_bytes(self):
        s = connect(self.port)
        send_quietly(s, self.rng.randbytes(self.rng.randint(1, 64 * 1024)))
        s.shutdown(socket.SHUT_WR)
        read_some(s)
        s.close()

    def junk_after_request_line(self):
        s = connect(self.port)
        junk = self.rng.randbytes(self.rng.randint(1, 4096))
        send_quietly(s, b"GET /health HTTP/1.1\r\nHost: x\r\n" + junk + b"\r\n\r\n")
        read_some(s)
        s.close()

    def truncated_header(self):
        s = connect(self.port)
        text = b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        send_quietly(s, text[: self.rng.randint(1, len(text))])
        s.close()

    def truncated_body(self):
        s = connect(self.port)
        body = json.dumps({"content": "echo hi", "runtime": "bash"}).encode()
        send_quietly(s, b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                     % (len(body) + 100) + body[: self.rng.randint(0, len(body))])
        vanish(s)

    def truncated_chunked_body(self):
        s = connect(self.port)
        send_quietly(s, b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                     b"\r\n400\r\n" + b"a" * self.rng.randint(0, 1023))
        s.close()

    def oversized_headers(self):
        s = connect(self.port)
        line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
        send_quietly(s, b"GET /health HTTP/1.1\r\nHost: x\r\n" + line * (2 * 1024) + b"\r\n")
        answer = read_some(s)
        s.close()
        assert answer == b"" or answer.startswith(b"HTTP/1.1 431"), answer[:100]

    def oversized_declared_body(self):
        s = connect(self.port)
        send_quietly(s, b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                     % (64 * MiB) + b"{" * 100000)
        answer = read_some(s)
        s.close()
        assert answer == b"" or answer.startswith(b"HTTP/1.1 413"), answer[:100]

    def oversized_chunked_body(self):
        s = connect(self.port)
        chunk = b"10000\r\n" + b"c" * 0x10000 + b"\r\n"
        send_quietly(s, b"POST /api/scripts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                     b"\r\n" + chunk * 20)
        answer = read_some(s)
        s.close()
        assert answer == b"" or answer.startswith(b"HTTP/1.1 413"), answer[:100]

    def vanish_mid_answer(self):
        s = connect(self.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        send_quietly(s, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.asset.encode() * 4)
        s.recv(self.rng.randint(1, 4096))
        vanish(s)

    def pipelined_then_gone(self):
        s = connect(self.port)
        send_quietly(s, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * self.rng.randint(1, 200))
        vanish(s)

    def all(self):
        return [self.random_bytes, self.junk_after_request_line, self.truncated_header,
                self.truncated_body, self.truncated_chunked_body, self.oversized_headers,
                self.oversized_declared_body, self.oversized_chunked_body,
                self.vanish_mid_answer, self.pipelined_then_gone]


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env={"TRUSTED_PROXIES": "127.0.0.1"}).start()
        self.addCleanup(self.server.__exit__)
        status, _, index = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        found = re.search(rb'src="(/assets/[^"]+\.js)"', index)
        self.assertIsNotNone(found, "index page names no script")
        self.asset = found.group(1).decode()

    def round_of_attacks(self, seed, per_kind=30):
        attacks = Attacks(self.server.port, self.asset, seed)
        jobs = attacks.all() * per_kind
        random.Random(seed).shuffle(jobs)
        with ThreadPoolExecutor(max_workers=16) as pool:
            for future in [pool.submit(job) for job in jobs]:
                future.result()
        self.assertIsNone(self.server.proc.poll(), "server exited:\n" + self.server.stderr()[-3000:])

    def settle(self, fds_before):
        """Waits until every attack connection is closed on the server's side."""
        deadline = time.time() + 15
        while open_fds(self.server.proc.pid) > fds_before and time.time() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_fds(self.server.proc.pid), fds_before,
                             "connections left open after their clients went away")

    def test_server_survives_keeps_data_and_gives_back_memory(self):
        scripts = []
        for n in range(20):
            content = "echo before %d\n%s" % (n, "y" * (n * 500))
            status, _, body = self.server.request(
                "POST", "/api/scripts", json.dumps({"content": content, "runtime": "bash", "expires_in": "1h"}),
                headers={"X-Forwarded-For": "192.0.2.%d" % (n + 1)})
            self.assertEqual(status, 201, body)
            scripts.append((json.loads(body)["id"], content))
        pid = self.server.proc.pid
        fds = open_fds(pid)

        before = rss_kib(pid)
        for seed in range(1, 5):
            self.round_of_attacks(seed)
        self.settle(fds)
        after = rss_kib(pid)
        if sanitized(pid):
            after = before  # a sanitizer's allocator holds freed memory in quarantine
        # Some growth is the allocator's per-thread arenas and the threads' stacks being touched
        # for the first time; buffers held on to would be tens of megabytes.
        self.assertLessEqual(after - before, 6 * 1024,
                             "resident memory grew from %d KiB to %d KiB" % (before, after))

        status, _, body = self.server.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"ok"}'))
        for script_id, content in scripts:
            status, _, body = self.server.request("GET", "/raw/" + script_id)
            self.assertEqual((status, body), (200, content.encode()), script_id)
        status, _, body = self.server.request(
            "POST", "/api/scripts", json.dumps({"content": "echo after", "runtime": "sh", "expires_in": "1h"}),
            headers={"X-Forwarded-For": "192.0.2.200"})
        self.assertEqual(status, 201, body)


if __name__ == "__main__":
    unittest.main()
