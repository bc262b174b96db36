#!/usr/bin/env python3
"""Instructions per request, counted by valgrind's callgrind: repeatable for the same binary and
inputs whatever else the machine is doing, so two builds can be compared on a noisy machine.

    python3 bench/instructions.py BIN [BIN ...]      # e.g. an older build and the current one

For each binary: starts it under callgrind, creates a 16 KiB script, warms up, then counts the
server's instructions over N keep-alive requests each of GET /raw/<id> (16 KiB), GET /health and
POST /api/scripts, and prints instructions per request. Needs valgrind (callgrind_control).
Not part of the tests.
"""
import glob
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

N = int(os.environ.get("N", "2000"))
CREATES = int(os.environ.get("CREATES", "200"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(binary):
    tmp = tempfile.mkdtemp()
    port = free_port()
    env = dict(os.environ, PORT=str(port), DB_PATH=os.path.join(tmp, "i.db"),
               TRUSTED_PROXIES="127.0.0.1")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" +
                             os.path.join(tmp, "callgrind.out.%p"), binary],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        body = json.dumps({"content": "echo hi # " + "x" * 16374, "runtime": "bash",
                           "expires_in": "1h"})

        def create(i):
            c.request("POST", "/api/scripts", body, {"Host": "localhost",
                                                    "X-Forwarded-For": "10.0.%d.%d" % (i // 250, i % 250)})
            r = c.getresponse()
            data = r.read()
            assert r.status == 201, (r.status, data)
            return json.loads(data)["id"]

        sid = create(0)
        requests = {
            "GET /raw/<id> 16 KiB": lambda i: ("GET", "/raw/" + sid),
            "GET /health": lambda i: ("GET", "/health"),
        }
        out = {}
        for name, make in requests.items():
            for i in range(200):  # warm-up
                c.request(*make(i), headers={"Host": "localhost"})
                c.getresponse().read()
            subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for i in range(N):
                c.request(*make(i), headers={"Host": "localhost"})
                c.getresponse().read()
            subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out[name] = dumped(tmp, proc.pid) / N
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for i in range(1, CREATES + 1):
            create(i)
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out["POST /api/scripts 16 KiB"] = dumped(tmp, proc.pid) / CREATES
        return out
    finally:
        proc.terminate()
        proc.wait()


def dumped(tmp, pid):
    """Instructions in the dumps written since the last call (all threads), and removes them."""
    time.sleep(0.5)
    total = 0
    for path in glob.glob(os.path.join(tmp, "callgrind.out.%d.*" % pid)):
        with open(path) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
        os.remove(path)
    return total


def main():
    bins = sys.argv[1:] or [os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__))), "build", "backend", "runbolt")]
    results = [(b, measure(b)) for b in bins]
    names = list(results[0][1])
    print("| Instructions per request | " + " | ".join(b for b, _ in results) + " |")
    print("|---|" + "---|" * len(results))
    for n in names:
        print("| %s | %s |" % (n, " | ".join("%.0f" % r[n] for _, r in results)))


if __name__ == "__main__":
    main()
