#!/usr/bin/env python3
"""Memory cost of idle connections: opens N keep-alive connections (each after one request),
then reports the server's resident memory before and after, per connection.

    RUNBOLT_BIN=build/backend/runbolt python3 bench/idle.py [N]
Not part of the tests.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("RUNBOLT_BIN", os.path.join(ROOT, "build", "backend", "runbolt"))
N = int(sys.argv[1]) if len(sys.argv) > 1 else 5000


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as tmp:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        env = dict(os.environ, PORT=str(port), DB_PATH=os.path.join(tmp, "b.db"))
        proc = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.3)
            before = rss_kib(proc.pid)
            conns = []
            for _ in range(N):
                c = socket.create_connection(("127.0.0.1", port))
                c.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                conns.append(c)
            for c in conns:
                c.recv(4096)
            time.sleep(0.5)
            after = rss_kib(proc.pid)
            threads = len(os.listdir("/proc/%d/task" % proc.pid))
            print("idle connections: %d" % N)
            print("server RSS before: %d KiB, after: %d KiB" % (before, after))
            print("per idle connection: %.1f KiB; server threads: %d" % ((after - before) / N, threads))
            for c in conns:
                c.close()
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
