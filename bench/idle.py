#!/usr/bin/env python3
"""Memory cost of idle connections: opens N keep-alive connections (each after one request),
then reports the server's resident memory before and after, per connection, and how long one
GET /health on a fresh connection takes while they are all held.

    RUNBOLT_BIN=build/backend/runbolt python3 bench/idle.py [N]
Not part of the tests. bench/run.sh imports hold_idle() for its memory figures.
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("RUNBOLT_BIN", os.path.join(ROOT, "build", "backend", "runbolt"))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def wait_listening(port, timeout=10.0):
    stop = time.monotonic() + timeout
    while time.monotonic() < stop:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def recv_response(sock):
    """Reads one small response with a Content-Length; returns its bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed before a full answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def timed_health(port):
    """Seconds for one GET /health on a new connection, connect included."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), 10) as c:
        c.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = recv_response(c)
    elapsed = time.monotonic() - start
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("GET /health answered %r" % answer[:40])
    return elapsed


def hold_idle(port, pid, n):
    """Opens n keep-alive connections to a running server, one GET /health each, and holds them.
    Returns the server's RSS before and after (KiB), the per-connection cost, the server's thread
    count, and the time of one GET /health while they are held."""
    before = rss_kib(pid)
    conns = []
    try:
        for _ in range(n):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            conns.append(c)
        for c in conns:
            recv_response(c)
        time.sleep(0.5)
        after = rss_kib(pid)
        health = [timed_health(port) for _ in range(5)]
        threads = len(os.listdir("/proc/%d/task" % pid))
        # Still open: the server dropped none of them.
        alive = 0
        for c in conns:
            c.setblocking(False)
            try:
                alive += c.recv(1) != b""
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
    finally:
        for c in conns:
            c.close()
    return {
        "connections": n,
        "alive": alive,
        "rss_before_kib": before,
        "rss_after_kib": after,
        "per_conn_kib": (after - before) / n if n else 0.0,
        "threads": threads,
        "health_ms": sorted(health)[len(health) // 2] * 1e3,
        "health_max_ms": max(health) * 1e3,
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    raise_descriptor_limit()
    with tempfile.TemporaryDirectory() as tmp:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        # Trusted as a proxy, so that its connections are not capped per client.
        env = dict(os.environ, PORT=str(port), DB_PATH=os.path.join(tmp, "b.db"),
                   TRUSTED_PROXIES="127.0.0.1")
        proc = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(port)
            time.sleep(0.3)
            r = hold_idle(port, proc.pid, n)
            print("idle connections: %d (%d still open)" % (r["connections"], r["alive"]))
            print("server RSS before: %d KiB, after: %d KiB" % (r["rss_before_kib"], r["rss_after_kib"]))
            print("per idle connection: %.1f KiB; server threads: %d" % (r["per_conn_kib"], r["threads"]))
            print("GET /health while held: %.2f ms (median of 5)" % r["health_ms"])
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
