"""Starts the real server executable for black-box tests.

Server(env=...) picks a free port and a temporary database, starts the executable named by
RUNBOLT_BIN (or RUNBOLT_APIONLY_BIN with apionly=True), waits until it accepts connections and
captures its standard output and standard error. Use it as a context manager.
"""
import http.client
import os
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def binary(apionly=False):
    name = "RUNBOLT_APIONLY_BIN" if apionly else "RUNBOLT_BIN"
    default = os.path.join(ROOT, "build", "backend", "runbolt-apionly" if apionly else "runbolt")
    return os.environ.get(name, default)


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


class _Pump(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.data = bytearray()
        self.lock = threading.Lock()

    def run(self):
        while True:
            chunk = self.stream.read1(65536) if hasattr(self.stream, "read1") else self.stream.read(65536)
            if not chunk:
                return
            with self.lock:
                self.data.extend(chunk)

    def text(self):
        with self.lock:
            return bytes(self.data).decode("utf-8", "replace")


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:")


def sanitizer_report(text):
    """The part of a server's standard error from the first sanitizer report on, or ''."""
    starts = [text.find(m) for m in SANITIZER_MARKS if m in text]
    return text[min(starts):][:20000] if starts else ""


class Server:
    def __init__(self, env=None, apionly=False, port=None, db_path=None, cwd=None, wait=True):
        self.tmp = tempfile.TemporaryDirectory()
        self.port = port or free_port()
        self.db_path = db_path if db_path is not None else os.path.join(self.tmp.name, "test.db")
        self.env = dict(os.environ)
        self.env.pop("TRUSTED_PROXIES", None)
        self.env["PORT"] = str(self.port)
        self.env["DB_PATH"] = self.db_path
        self.env.update(env or {})
        self.bin = binary(apionly)
        self.cwd = cwd or self.tmp.name
        self.wait = wait
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.bin], env=self.env, cwd=self.cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = _Pump(self.proc.stdout)
        self.err = _Pump(self.proc.stderr)
        self.out.start()
        self.err.start()
        if self.wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start: " + self.stderr())

    def stop(self, sig=15, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.join(2)
            self.err.join(2)
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode if self.proc else None

    def wait_exit(self, timeout=20):
        code = self.proc.wait(timeout)
        self.out.join(2)
        self.err.join(2)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def stdout(self):
        return self.out.text()

    def stderr(self):
        return self.err.text()

    def stderr_lines(self):
        return [l for l in self.stderr().split("\n") if l]

    def wait_for_stderr(self, needle, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.stderr():
                return True
            time.sleep(0.02)
        return False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()
        if self.proc and (not exc or exc[0] is None):
            report = sanitizer_report(self.stderr())
            if report:
                raise AssertionError("the server reported a sanitizer finding:\n" + report)

    # HTTP helpers
    def conn(self, host="127.0.0.1"):
        return http.client.HTTPConnection(host, self.port, timeout=30)

    def request(self, method, path, body=None, headers=None, host_header=None):
        """One request on a fresh connection; returns (status, headers dict lower-case, body bytes)."""
        c = self.conn()
        hdrs = dict(headers or {})
        if host_header is not None:
            hdrs["Host"] = host_header
        if isinstance(body, str):
            body = body.encode()
        c.request(method, path, body=body, headers=hdrs)
        r = c.getresponse()
        data = r.read()
        result = (r.status, {k.lower(): v for k, v in r.getheaders()}, data)
        c.close()
        return result

    def raw(self, data, read_timeout=5):
        """Sends raw bytes, returns everything read until the server closes or goes quiet."""
        s = socket.create_connection(("127.0.0.1", self.port))
        s.settimeout(read_timeout)
        s.sendall(data)
        out = bytearray()
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out.extend(chunk)
        except socket.timeout:
            pass
        s.close()
        return bytes(out)
