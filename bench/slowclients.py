#!/usr/bin/env python3
"""Slow clients: thousands of connections from one host that trickle a header line at a time,
spread over 127.0.0.x source addresses below the per-client cap, with raw reads from wrk
alongside, while GET /health from another address (::1, or 127.0.0.1) is timed and the
server's resident memory sampled. Prints a Markdown section.

    RUNBOLT_BIN=build/backend/runbolt python3 bench/slowclients.py [N] [SECONDS]
Standard library only (wrk is used when it is installed). bench/run.sh runs it as its last
phase and appends the section to the results. Not part of the tests.
"""
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import idle  # noqa: E402

PER_ADDRESS = 100  # below the default cap of 128 connections per client
LINE_EVERY = 5.0   # seconds between two header lines on one connection


def trickle(port, n, stop, counts):
    """Holds n connections that each send a request line and then one header line every
    LINE_EVERY seconds, reopening those the server closes. Runs until stop is set."""
    sel = selectors.DefaultSelector()
    conns = {}

    def open_one(i):
        src = "127.0.%d.%d" % (1 + i // PER_ADDRESS // 250, 2 + (i // PER_ADDRESS) % 250)
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((src, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        conns[s] = [i, time.monotonic(), 0]
        sel.register(s, selectors.EVENT_READ)

    for i in range(n):
        open_one(i)
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed by the server: count it and dial again
                i = conns.pop(s)[0]
                sel.unregister(s)
                s.close()
                counts["closed"] += 1
                open_one(i)
        now = time.monotonic()
        for s, st in list(conns.items()):
            if now - st[1] >= LINE_EVERY:
                line = b"GET /health HTTP/1.1\r\n" if st[2] == 0 else b"X-Slow-%d: 1\r\n" % st[2]
                try:
                    s.send(line)
                except OSError:
                    pass
                st[1], st[2] = now, st[2] + 1
    for s in conns:
        s.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def measure(port, pid, n, seconds):
    stop = threading.Event()
    counts = {"closed": 0}
    holder = threading.Thread(target=trickle, args=(port, n, stop, counts), daemon=True)
    rss_before = idle.rss_kib(pid)
    holder.start()
    time.sleep(3)  # let them connect
    wrk = None
    if shutil.which("wrk"):
        wrk = subprocess.Popen(["wrk", "-t1", "-c32", "-d%ds" % seconds,
                                "http://127.0.0.1:%d/health" % port],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    times, failures, rss = [], 0, []
    host = "::1"
    try:
        socket.create_connection(("::1", port), 2).close()
    except OSError:
        host = "127.0.0.1"
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            with socket.create_connection((host, port), 10) as c:
                c.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                idle.recv_response(c)
            times.append(time.monotonic() - start)
        except OSError:
            failures += 1
        rss.append(idle.rss_kib(pid))
        time.sleep(0.1)
    wrk_rps = ""
    if wrk:
        out = wrk.communicate()[0]
        for line in out.splitlines():
            if line.startswith("Requests/sec:"):
                wrk_rps = line.split()[1]
    stop.set()
    holder.join(10)
    return {
        "slow": n, "seconds": seconds, "health_n": len(times), "health_failed": failures,
        "p50_ms": percentile(times, 0.5) * 1e3, "p99_ms": percentile(times, 0.99) * 1e3,
        "rss_before_kib": rss_before, "rss_max_kib": max(rss) if rss else 0,
        "closed": counts["closed"], "wrk_rps": wrk_rps or "n/a (no wrk)",
    }


def section(r):
    return (
        "## Slow clients\n\n"
        "%(slow)d connections from 127.0.x.y (100 per address) each trickling one header line "
        "every 5 s, reopened when closed, for %(seconds)d s, with wrk reading /health on 32 "
        "connections alongside (%(wrk_rps)s requests/s).\n\n"
        "| GET /health from another address | p50 | p99 | failed | server RSS before | "
        "RSS max | slow connections closed |\n|---|---|---|---|---|---|---|\n"
        "| %(health_n)d requests | %(p50_ms).2f ms | %(p99_ms).2f ms | %(health_failed)d | "
        "%(rss_before_kib)d KiB | %(rss_max_kib)d KiB | %(closed)d |\n" % r)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    idle.raise_descriptor_limit()
    with tempfile.TemporaryDirectory() as tmp:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        env = dict(os.environ, PORT=str(port), DB_PATH=os.path.join(tmp, "s.db"))
        env.pop("TRUSTED_PROXIES", None)
        proc = subprocess.Popen([idle.BIN], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            idle.wait_listening(port)
            print(section(measure(port, proc.pid, n, seconds)))
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
