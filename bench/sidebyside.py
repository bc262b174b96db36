#!/usr/bin/env python3
"""Runbolt next to reference points, in one run: raw reads and /health against nginx serving the
same bytes and headers, creates against a bare SQLite insert loop, reads with and without a
create load, and memory idle and with 10,000 keep-alive connections held.

Started by bench/run.sh, which checks the tools and compiles the SQLite loop. Each comparison
runs ROUNDS times, A and B alternating (A,B then B,A), and the medians are reported. Writes a
table to standard output and bench/RESULTS.md (text under its "## Analysis" heading is kept).
"""
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import idle  # noqa: E402


def knob(name, default, kind=int):
    return kind(os.environ.get(name, default))


BIN = os.environ.get("RUNBOLT_BIN", os.path.join(ROOT, "build", "backend", "runbolt"))
LOOP = os.environ["SQLITE_LOOP"]
DURATION = knob("DURATION", 5)
ROUNDS = knob("ROUNDS", 5)
THREADS = knob("THREADS", 1)
CONNECTIONS = knob("CONNECTIONS", 32)
CREATE_CONNECTIONS = knob("CREATE_CONNECTIONS", 8)
IDLE_CONNECTIONS = knob("IDLE_CONNECTIONS", 10000)
NGINX = os.environ.get("NGINX", "/usr/sbin/nginx")
RESULTS = os.environ.get("RESULTS", os.path.join(HERE, "RESULTS.md"))
NCPU = os.cpu_count() or 1
# PIN=1: each server (and the bare loop) on core 0 only, the load generators on the other cores,
# so the two sides never take turns on a core with wrk. nginx then runs one worker, and runbolt
# one event loop (it sizes itself to the cores it may use).
PIN = os.environ.get("PIN", "0") == "1" and NCPU > 1
SERVER_CPUS = "0"
LOAD_CPUS = "1-%d" % (NCPU - 1)
SERVER_PREFIX = ["taskset", "-c", SERVER_CPUS] if PIN else []
LOAD_PREFIX = ["taskset", "-c", LOAD_CPUS] if PIN else []
WORKERS = 1 if PIN else NCPU
TICK = os.sysconf("SC_CLK_TCK")
CONTENT_BYTES = 1024  # the create body's script, and the loop's row


# ---------------------------------------------------------------------------------------------
# Processes


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rpartition(")")[2].split()[1]) == pid:
                    out.append(int(entry))
        except OSError:
            pass
    return out


def system_busy_ticks():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v) - v[3] - v[4], sum(v)  # busy (all but idle, iowait), total


class Runbolt:
    def __init__(self, tmp, name, trusted=True):
        self.port = free_port()
        self.db = os.path.join(tmp, name + ".db")
        env = dict(os.environ, PORT=str(self.port), DB_PATH=self.db)
        env.pop("TRUSTED_PROXIES", None)
        if trusted:
            env["TRUSTED_PROXIES"] = "127.0.0.1"
        self.out = open(os.path.join(tmp, name + ".out"), "wb")
        self.err = open(os.path.join(tmp, name + ".err"), "wb")
        self.proc = subprocess.Popen(SERVER_PREFIX + [BIN], env=env, stdout=self.out,
                                     stderr=self.err)
        idle.wait_listening(self.port)
        self.pids = [self.proc.pid]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self.out.close()
        self.err.close()


NGINX_CONF = """\
worker_processes {workers};
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    sendfile on;
    keepalive_timeout 75s;
    keepalive_requests 100000000;
    server_tokens off;
    etag off;
    max_ranges 0;
    types {{ }}
    server {{
        listen 127.0.0.1:{port};
        root {prefix}/www;
        location /raw/ {{
            default_type "{raw_type}";
            add_header Content-Disposition '{disposition}';
            add_header X-Content-Type-Options nosniff;
            add_header Last-Modified "";
        }}
        location = /health {{
            default_type "{health_type}";
            return 200 '{{"status":"ok"}}';
        }}
    }}
}}
"""


class Nginx:
    def __init__(self, tmp, files, raw_headers, health_type):
        self.prefix = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(self.prefix, "www", "raw"))
        os.makedirs(os.path.join(self.prefix, "tmp"))
        for name, data in files.items():
            with open(os.path.join(self.prefix, "www", "raw", name), "wb") as f:
                f.write(data)
        self.port = free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=WORKERS, prefix=self.prefix, port=self.port,
                                      raw_type=raw_headers["content-type"],
                                      disposition=raw_headers["content-disposition"],
                                      health_type=health_type))
        cmd = [NGINX, "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")]
        if os.geteuid() == 0:
            # An unprivileged process like any user's, not a root master with nobody workers.
            for d, _, fs in os.walk(self.prefix):
                for p in [d] + [os.path.join(d, x) for x in fs]:
                    os.chown(p, 65534, 65534)
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
        cmd = SERVER_PREFIX + cmd
        self.log = open(os.path.join(tmp, "nginx.stderr"), "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=self.log)
        idle.wait_listening(self.port)
        for _ in range(100):
            self.pids = [self.proc.pid] + children(self.proc.pid)
            if len(self.pids) == WORKERS + 1:
                break
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------------------------------------
# Load


def wrk_cmd(url, connections, script, args=()):
    cmd = LOAD_PREFIX + ["wrk", "-t%d" % min(THREADS, connections), "-c%d" % connections,
           "-d%ds" % DURATION, "--timeout", "10s", "--latency", "-s", script, url]
    if args:
        cmd += ["--"] + [str(a) for a in args]
    return cmd


def parse_wrk(text):
    m = re.search(r"WRKRESULT (.*)", text)
    if not m:
        raise RuntimeError("wrk gave no result:\n" + text)
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    good = r["requests"] - r["non2xx"]
    secs = r["duration_us"] / 1e6
    return {"rps": good / secs, "requests": r["requests"], "bad": r["non2xx"] + r["socket_errors"],
            "p50_us": r["p50_us"], "p99_us": r["p99_us"], "secs": secs}


def measure(server, cmds):
    """Runs the wrk commands at once; figures of the first, CPU per request of the server over
    the good requests of all of them."""
    t0 = cpu_ticks(server.pids)
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for c in cmds]
    outs = [p.communicate()[0] for p in procs]
    t1 = cpu_ticks(server.pids)
    results = [parse_wrk(o) for o in outs]
    good = sum(r["requests"] - r["bad"] for r in results)
    first = results[0]
    first["cpu_us"] = (t1 - t0) / TICK / good * 1e6 if good else float("nan")
    first["others"] = results[1:]
    return first


def measure_loop(db):
    out = subprocess.run(SERVER_PREFIX + [LOOP, db, str(DURATION), str(CONTENT_BYTES)], check=True,
                         capture_output=True, text=True).stdout
    r = dict(kv.split("=") for kv in out.split())
    secs = float(r["seconds"])
    return {"rps": int(r["inserts"]) / secs, "requests": int(r["inserts"]), "bad": 0,
            "p50_us": float(r["p50_us"]), "p99_us": float(r["p99_us"]),
            "cpu_us": float(r["cpu_us"]), "secs": secs}


class Addresses:
    """Hands each create run a block of client addresses no earlier run used."""
    def __init__(self):
        self.next = 1 << 24  # 1.0.0.0

    def block(self):
        b = self.next
        self.next += 1 << 26  # room for 16 wrk threads of 4M requests each
        return b


# ---------------------------------------------------------------------------------------------
# Set-up


def script_text(size):
    line = "echo 'runbolt benchmark line, padded to a fixed length for the test ......'\n"
    text = "#!/usr/bin/env bash\n" + line * (size // len(line) + 1)
    return text[: size - 1] + "\n"


def create(port, content, xff):
    body = json.dumps({"content": content, "runtime": "bash", "expires_in": "30d"}).encode()
    req = urllib.request.Request("http://127.0.0.1:%d/api/scripts" % port, data=body, method="POST",
                                 headers={"Content-Type": "application/json",
                                          "X-Forwarded-For": xff})
    with urllib.request.urlopen(req) as r:
        return json.load(r)["id"]


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path)) as r:
        return r.read(), {k.lower(): v for k, v in r.getheaders()}


def header_block(port, path):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
        head = idle.recv_response(c).partition(b"\r\n\r\n")[0].decode()
    return [line for line in head.split("\r\n")[1:] if not line.lower().startswith("date:")]


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": NCPU, "cpu": model, "kernel": platform.release(),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load_start": os.getloadavg()}


def tool_versions():
    nginx_v = subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip()
    wrk_v = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.split("\n")[0]
    return nginx_v.replace("nginx version: ", ""), wrk_v.split(" [")[0]


# ---------------------------------------------------------------------------------------------
# The run


def pairs(label_a, run_a, label_b, run_b):
    """ROUNDS rounds of A and B, order swapped every other round; all figures kept."""
    out = {label_a: [], label_b: []}
    for i in range(ROUNDS):
        order = [(label_a, run_a), (label_b, run_b)]
        if i % 2:
            order.reverse()
        for label, run in order:
            r = run()
            out[label].append(r)
            print("  round %d %-22s %9.0f/s  p50 %7.0f us  p99 %7.0f us  cpu %6.1f us/req%s"
                  % (i + 1, label, r["rps"], r["p50_us"], r["p99_us"], r["cpu_us"],
                     "  (%d failed)" % r["bad"] if r["bad"] else ""), flush=True)
    return out


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    info = machine()
    nginx_version, wrk_version = tool_versions()
    busy0, total0 = system_busy_ticks()
    ours0 = sum(os.times()[:4])
    tmp = tempfile.mkdtemp(prefix="runbolt-bench-")
    os.chmod(tmp, 0o711)
    started = []
    try:
        # The schema for the bare loop: the server creates it on a file of its own, then stops.
        schema = Runbolt(tmp, "schema")
        schema.stop()
        loop_db = schema.db

        rb = Runbolt(tmp, "runbolt")
        started.append(rb)
        small = create(rb.port, script_text(1024), "192.0.2.1")
        large = create(rb.port, script_text(16384), "192.0.2.2")
        files, raw_headers = {}, None
        for sid in (small, large):
            files[sid], raw_headers = get(rb.port, "/raw/" + sid)
        _, health_headers = get(rb.port, "/health")
        ng = Nginx(tmp, files, raw_headers, health_headers["content-type"])
        started.append(ng)
        for sid in (small, large):
            if get(ng.port, "/raw/" + sid)[0] != files[sid]:
                raise RuntimeError("nginx serves other bytes for " + sid)
        headers = {"runbolt": header_block(rb.port, "/raw/" + small),
                   "nginx": header_block(ng.port, "/raw/" + small)}

        body_file = os.path.join(tmp, "create.json")
        with open(body_file, "w") as f:
            json.dump({"content": script_text(CONTENT_BYTES), "runtime": "bash",
                       "expires_in": "1h"}, f)
        report = os.path.join(HERE, "wrk", "report.lua")
        create_lua = os.path.join(HERE, "wrk", "create.lua")
        addrs = Addresses()

        def get_run(server, path, conns=CONNECTIONS):
            url = "http://127.0.0.1:%d%s" % (server.port, path)
            return lambda: measure(server, [wrk_cmd(url, conns, report)])

        def create_cmd():
            return wrk_cmd("http://127.0.0.1:%d/api/scripts" % rb.port, CREATE_CONNECTIONS,
                           create_lua, (addrs.block(), body_file))

        # Warm both servers and the page cache.
        for server, path in ((rb, "/raw/" + small), (ng, "/raw/" + small)):
            subprocess.run(["wrk", "-t1", "-c%d" % CONNECTIONS, "-d1s", "http://127.0.0.1:%d%s"
                            % (server.port, path)], capture_output=True)

        print("runbolt %s, nginx %s (%d workers), %s -t%d -c%d -d%ds, %d rounds, %d cores"
              % (BIN, nginx_version, WORKERS, wrk_version, THREADS, CONNECTIONS, DURATION, ROUNDS,
                 NCPU), flush=True)
        if PIN:
            print("pinned: servers and the bare loop on core %s, wrk on cores %s"
                  % (SERVER_CPUS, LOAD_CPUS), flush=True)
        results = {}
        print("GET /raw/<id>, 1 KiB", flush=True)
        results["raw1k"] = pairs("runbolt", get_run(rb, "/raw/" + small),
                                 "nginx", get_run(ng, "/raw/" + small))
        print("GET /raw/<id>, 16 KiB", flush=True)
        results["raw16k"] = pairs("runbolt", get_run(rb, "/raw/" + large),
                                  "nginx", get_run(ng, "/raw/" + large))
        print("GET /health", flush=True)
        results["health"] = pairs("runbolt", get_run(rb, "/health"),
                                  "nginx", get_run(ng, "/health"))
        print("POST /api/scripts (%d connections) vs SQLite loop (1 connection)"
              % CREATE_CONNECTIONS, flush=True)
        results["create"] = pairs("runbolt", lambda: measure(rb, [create_cmd()]),
                                  "sqlite loop", lambda: measure_loop(loop_db))
        print("GET /raw/<id> 1 KiB, alone and with creates alongside", flush=True)
        raw_url = "http://127.0.0.1:%d/raw/%s" % (rb.port, small)
        results["rww"] = pairs(
            "reads alone", lambda: measure(rb, [wrk_cmd(raw_url, CONNECTIONS, report)]),
            "reads + creates",
            lambda: measure(rb, [wrk_cmd(raw_url, CONNECTIONS, report), create_cmd()]))
        rb.stop()
        ng.stop()
        started.clear()

        print("Memory: a fresh server, idle, then %d keep-alive connections held"
              % IDLE_CONNECTIONS, flush=True)
        idle.raise_descriptor_limit()
        fresh = Runbolt(tmp, "memory")
        started.append(fresh)
        time.sleep(1.0)
        mem = {"idle_kib": idle.rss_kib(fresh.proc.pid)}
        mem.update(idle.hold_idle(fresh.port, fresh.proc.pid, IDLE_CONNECTIONS))
        fresh.stop()
        started.clear()
        print("  idle %d KiB; %d connections: %.2f KiB each (%d still open), threads %d, "
              "GET /health while held %.2f ms" % (mem["idle_kib"], mem["connections"],
                                                 mem["per_conn_kib"], mem["alive"],
                                                 mem["threads"], mem["health_ms"]), flush=True)
    finally:
        for s in started:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    busy1, total1 = system_busy_ticks()
    ours = sum(os.times()[:4]) - ours0
    info["load_end"] = os.getloadavg()
    info["cpu_seconds"] = (total1 - total0) / TICK
    info["foreign_busy"] = max(0.0, (busy1 - busy0) / TICK - ours)
    info["nginx"], info["wrk"] = nginx_version, wrk_version
    rows = table(results, mem)
    text = render(rows, results, mem, info, headers)
    print()
    print(text["table"])
    print()
    print(text["load"])
    write_results(text, info)


def table(results, mem):
    """Rows: (what, runbolt figure, reference figure, ratio, target, verdict)."""
    rows = []

    def side(key, a, b):
        return results[key][a], results[key][b]

    for key, name in (("raw1k", "GET /raw 1 KiB"), ("raw16k", "GET /raw 16 KiB")):
        a, b = side(key, "runbolt", "nginx")
        ra = med(a, "rps") / med(b, "rps")
        rows.append((name + " req/s", "%.0f" % med(a, "rps"), "%.0f" % med(b, "rps"),
                     "%.2f" % ra, ">= 0.80", ra >= 0.8))
        rp = med(a, "p99_us") / med(b, "p99_us")
        rows.append((name + " p99", "%.2f ms" % (med(a, "p99_us") / 1e3),
                     "%.2f ms" % (med(b, "p99_us") / 1e3), "%.2f" % rp, "<= 2.00", rp <= 2.0))
        rows.append((name + " p50", "%.2f ms" % (med(a, "p50_us") / 1e3),
                     "%.2f ms" % (med(b, "p50_us") / 1e3),
                     "%.2f" % (med(a, "p50_us") / med(b, "p50_us")), "", None))
        rows.append((name + " CPU/request", "%.1f us" % med(a, "cpu_us"),
                     "%.1f us" % med(b, "cpu_us"),
                     "%.2f" % (med(a, "cpu_us") / med(b, "cpu_us")), "", None))
    a, b = side("health", "runbolt", "nginx")
    ra = med(a, "rps") / med(b, "rps")
    rows.append(("GET /health req/s", "%.0f" % med(a, "rps"), "%.0f" % med(b, "rps"),
                 "%.2f" % ra, ">= 1.00", ra >= 1.0))
    rows.append(("GET /health p99", "%.2f ms" % (med(a, "p99_us") / 1e3),
                 "%.2f ms" % (med(b, "p99_us") / 1e3),
                 "%.2f" % (med(a, "p99_us") / med(b, "p99_us")), "", None))
    rows.append(("GET /health CPU/request", "%.1f us" % med(a, "cpu_us"),
                 "%.1f us" % med(b, "cpu_us"), "%.2f" % (med(a, "cpu_us") / med(b, "cpu_us")),
                 "", None))
    a, b = side("create", "runbolt", "sqlite loop")
    ra = med(a, "rps") / med(b, "rps")
    rows.append(("creates/s (vs bare loop)", "%.0f" % med(a, "rps"), "%.0f" % med(b, "rps"),
                 "%.2f" % ra, ">= 0.70", ra >= 0.7))
    rows.append(("create p50 / p99", "%.2f / %.2f ms" % (med(a, "p50_us") / 1e3,
                                                         med(a, "p99_us") / 1e3),
                 "%.2f / %.2f ms" % (med(b, "p50_us") / 1e3, med(b, "p99_us") / 1e3), "", "",
                 None))
    rows.append(("create CPU/insert", "%.1f us" % med(a, "cpu_us"), "%.1f us" % med(b, "cpu_us"),
                 "%.2f" % (med(a, "cpu_us") / med(b, "cpu_us")), "", None))
    alone, mixed = side("rww", "reads alone", "reads + creates")
    rp = med(mixed, "p99_us") / med(alone, "p99_us")
    rows.append(("raw p99 with creates / alone", "%.2f ms" % (med(mixed, "p99_us") / 1e3),
                 "%.2f ms" % (med(alone, "p99_us") / 1e3), "%.2f" % rp, "<= 2.00", rp <= 2.0))
    rows.append(("raw req/s with creates / alone", "%.0f" % med(mixed, "rps"),
                 "%.0f" % med(alone, "rps"), "%.2f" % (med(mixed, "rps") / med(alone, "rps")),
                 "", None))
    creates_alongside = statistics.median(r["others"][0]["rps"] for r in mixed)
    rows.append(("creates/s alongside the reads", "%.0f" % creates_alongside, "", "", "", None))
    rows.append(("RSS idle after start", "%.1f MiB" % (mem["idle_kib"] / 1024), "", "",
                 "< 16 MiB", mem["idle_kib"] < 16 * 1024))
    rows.append(("RSS per idle connection (%d)" % mem["connections"],
                 "%.2f KiB" % mem["per_conn_kib"], "", "", "< 8 KiB",
                 mem["per_conn_kib"] < 8 and mem["alive"] == mem["connections"]))
    rows.append(("GET /health while held", "%.2f ms" % mem["health_ms"], "", "", "< 100 ms",
                 mem["health_ms"] < 100))
    return rows


def render(rows, results, mem, info, headers):
    head = ("What", "Runbolt", "Reference", "Ratio", "Target", "Result")
    body = [(w, a, b, r, t, "" if v is None else ("PASS" if v else "MISS"))
            for w, a, b, r, t, v in rows]
    widths = [max(len(str(x[i])) for x in [head] + body) for i in range(6)]
    lines = ["| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)) + " |"
             for row in [head] + body]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    share = info["foreign_busy"] / info["cpu_seconds"] if info["cpu_seconds"] else 0
    load = ("Other processes kept %.0f of %.0f core-seconds busy during the run (%.0f%%); load "
            "average %.2f at the start, %.2f at the end.%s"
            % (info["foreign_busy"], info["cpu_seconds"], 100 * share, info["load_start"][0],
               info["load_end"][0],
               " The machine was LOADED: figures are noisier and lower than on a quiet machine."
               if share > 0.05 else " The machine was quiet."))
    failed = sum(r["bad"] for runs in results.values() for side in runs.values() for r in side)
    if failed:
        load += " %d requests failed or answered other than 2xx over the run." % failed
    rounds = []
    for key, runs in results.items():
        for label, side in runs.items():
            rounds.append("| %s | %s | %s | %s | %s |" % (
                key, label, " ".join("%.0f" % r["rps"] for r in side),
                " ".join("%.2f" % (r["p99_us"] / 1e3) for r in side),
                " ".join("%.1f" % r["cpu_us"] for r in side)))
    return {"table": "\n".join(lines), "load": load, "rounds": "\n".join(rounds),
            "headers": headers, "mem": mem}


def write_results(text, info):
    kept = ""
    if os.path.exists(RESULTS):
        with open(RESULTS) as f:
            old = f.read()
        i = old.find("\n## Analysis")
        if i >= 0:
            kept = old[i:]
    knobs = "DURATION=%d ROUNDS=%d THREADS=%d CONNECTIONS=%d CREATE_CONNECTIONS=%d " \
            "IDLE_CONNECTIONS=%d" % (DURATION, ROUNDS, THREADS, CONNECTIONS, CREATE_CONNECTIONS,
                                     IDLE_CONNECTIONS)
    mem = text["mem"]
    if PIN:
        knobs = "PIN=1 " + knobs
        placement = ("each server (and the bare loop) pinned to core %s, wrk to cores %s, so "
                     "neither side takes turns on a core with the load generator." % (SERVER_CPUS, LOAD_CPUS))
    else:
        placement = "wrk shares the %d cores with the server under test." % NCPU

    def hdr(side):
        return "\n".join("  " + h for h in text["headers"][side])

    out = f"""# Benchmark results

Written by `bench/run.sh` (`make bench`); re-run it to refresh the figures. Text under
"Analysis" is kept across runs.

## Machine and run

- {info['date']}; {info['nproc']} cores, {info['cpu']}; Linux {info['kernel']}
- nginx {info['nginx']}, {info['wrk']}; server `{os.path.relpath(BIN, ROOT)}`
- {text['load']}
- Reproduce: `{knobs} bench/run.sh` (these are the defaults)

## Figures

Medians of {ROUNDS} rounds of {DURATION} s each. Ratio is Runbolt over the reference, except
for the reads-with-creates rows (with over alone).

{text['table']}

## What was compared, and how

- Load: wrk {THREADS} thread(s), {CONNECTIONS} keep-alive connections, `--latency`, on the same
  loopback as the servers; {placement} A and
  B alternate within each round (A,B then B,A the next round), and each figure is the median
  over the rounds. Requests/s counts 2xx answers only.
- CPU per request: the server's utime+stime from `/proc/<pid>/stat` before and after a run (for
  nginx, the master and its workers), divided by the requests answered. This is the fairer
  figure: a single wrk thread saturates near nginx's rate for tiny answers, so requests/s
  partly measures wrk.
- Raw reads: Runbolt answers `GET /raw/<id>` from SQLite (a 1 KiB and a 16 KiB bash script);
  nginx serves the same bytes from files under the same path, with `worker_processes`
  {WORKERS}, `sendfile on`, the same Content-Type, Content-Disposition and
  X-Content-Type-Options, no ETag, Last-Modified or Accept-Ranges, keep-alive without a request
  limit, and its access log on (a file, one write per request). Runbolt's request log goes to a
  file as well. nginx runs unprivileged (uid 65534) as a foreground process with its own
  prefix, configuration, pid file and logs. What is left different: nginx adds `Server: nginx`
  and `Connection: keep-alive`.
- `GET /health`: Runbolt's JSON answer against nginx's `return 200 '{{"status":"ok"}}'` with
  Runbolt's Content-Type.
- Creates: `POST /api/scripts` with the same body each time (a 1 KiB bash script, 1 hour),
  {CREATE_CONNECTIONS} connections, each request from its own X-Forwarded-For address (the
  server trusts 127.0.0.1), so the per-client limits never trigger. The reference is
  `bench/sqlite_loop.c` (cc -O2): one connection, one prepared INSERT of the same row shape
  (8-character id, 1 KiB content, 64-hex token digest, two stored instants) per
  `BEGIN IMMEDIATE` ... `COMMIT`, WAL and synchronous=FULL, on a database whose schema the
  server created. The server serializes its writes on one writer connection too, so the
  loop's single connection is the same shape of concurrency at the store; the connections
  only let HTTP and JSON work overlap the commits. Its CPU figure is the loop's own getrusage.
- Reads while writes: the 1 KiB raw read load alone, then the same load with a second wrk
  running creates ({CREATE_CONNECTIONS} connections) alongside; the p99 of the reads is compared.
- Memory: a fresh server, VmRSS 1 s after start with no request served; then
  {IDLE_CONNECTIONS} keep-alive connections opened, one `GET /health` each, held, VmRSS again
  (per connection = growth / connections), and one `GET /health` on a new connection timed
  while they are held (median of 5; the slowest took {mem['health_max_ms']:.2f} ms). The
  100 ms bound for "promptly" is this benchmark's own choice. {mem['alive']} of
  {mem['connections']} connections were still open at the end; server threads
  {mem['threads']}.

## Every round

| Case | Side | req/s | p99 ms | CPU us/req |
|---|---|---|---|---|
{text['rounds']}

Response headers of `GET /raw/<id>` (Date left out):

```
runbolt:
{hdr('runbolt')}
nginx:
{hdr('nginx')}
```
"""
    with open(RESULTS, "w") as f:
        f.write(out + kept)
    print("wrote " + RESULTS)


if __name__ == "__main__":
    main()
