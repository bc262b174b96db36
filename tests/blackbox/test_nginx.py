"""The shipped deploy/nginx.conf in front of the real server.

nginx runs with the proxy settings of deploy/nginx.conf; only its listen address, upstream,
log paths, worker count and user are replaced so that it runs from a temporary directory.
Clients are told apart by their loopback source address (127.0.0.2, 127.0.0.3, ...), which
nginx passes on in X-Forwarded-For; the server trusts only 127.0.0.1, where nginx connects from.
"""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ROOT, Server, free_port  # noqa: E402

NGINX = os.environ.get("NGINX_BIN", "/usr/sbin/nginx")
SHIPPED_CONF = os.path.join(ROOT, "deploy", "nginx.conf")
SCRIPT = json.dumps({"content": "echo hi", "runtime": "bash", "expires_in": "1h"})


def generate_conf(tmp, listen_port, upstream_port):
    """The shipped config with the machine-specific lines replaced; each must occur once."""
    with open(SHIPPED_CONF) as f:
        text = f.read()

    def sub(pattern, repl):
        nonlocal text
        text, n = re.subn(pattern, repl, text, flags=re.M)
        if n != 1:
            raise AssertionError("deploy/nginx.conf: expected one line matching %r, found %d"
                                 % (pattern, n))

    # Uncommented lines only: the commented TLS example has a "listen 80;" of its own.
    sub(r"^(\s*)listen 80;", r"\g<1>listen 127.0.0.1:%d;" % listen_port)
    sub(r"^(\s*)server 127\.0\.0\.1:8080;", r"\g<1>server 127.0.0.1:%d;" % upstream_port)
    sub(r"^(\s*)access_log /var/log/nginx/runbolt\.access\.log runbolt;",
        r"\g<1>access_log %s/access.log runbolt;" % tmp)
    sub(r"^worker_processes auto;", "worker_processes 1;")
    # nginx started as root switches to the named user; keep root here so it can read tmp.
    sub(r"^user www-data;", "user root;" if os.geteuid() == 0 else "")
    temp_paths = "".join("    %s_temp_path %s/%s;\n" % (name, tmp, name)
                         for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    sub(r"^http \{\n", "http {\n" + temp_paths)
    return text


def wait_port(port, proc, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("nginx exited with %s: %s" % (proc.returncode,
                                                             proc.stderr.read().decode()))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def client(port, source, host="127.0.0.1"):
    return http.client.HTTPConnection(host, port, timeout=30, source_address=(source, 0))


def send(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.read()


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed (%s); apt-get install nginx"
                     % NGINX)
class NginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.2", 0))
        except OSError as e:
            raise unittest.SkipTest("cannot bind to 127.0.0.2 as a client address: %s" % e)
        cls.server = Server(env={"TRUSTED_PROXIES": "127.0.0.1"}).start()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.port = free_port()
        conf = os.path.join(cls.tmp.name, "nginx.conf")
        with open(conf, "w") as f:
            f.write(generate_conf(cls.tmp.name, cls.port, cls.server.port))
        cls.nginx = subprocess.Popen(
            [NGINX, "-e", "stderr", "-p", cls.tmp.name + "/", "-c", conf,
             "-g", "daemon off; pid %s/nginx.pid; error_log stderr;" % cls.tmp.name],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_port(cls.port, cls.nginx)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nginx.poll() is None:
            cls.nginx.terminate()
            try:
                cls.nginx.wait(10)
            except subprocess.TimeoutExpired:
                cls.nginx.kill()
                cls.nginx.wait()
        cls.nginx.stderr.close()
        cls.server.__exit__()
        cls.tmp.cleanup()

    def via_nginx(self, source):
        c = client(self.port, source)
        self.addCleanup(c.close)
        return c

    def test_each_client_behind_nginx_is_counted_separately(self):
        a, b = self.via_nginx("127.0.0.2"), self.via_nginx("127.0.0.3")
        for i in range(60):
            self.assertEqual(send(a, "GET", "/api/scripts/abcdefgh")[0], 404, i)
        self.assertEqual(send(a, "GET", "/api/scripts/abcdefgh"),
                         (429, b'{"error":"rate limit exceeded"}'))
        # nginx appends the real peer to whatever the client claims: no way out for A.
        spoof = {"X-Forwarded-For": "203.0.113.50", "X-Real-IP": "203.0.113.51"}
        self.assertEqual(send(a, "GET", "/api/scripts/abcdefgh", headers=spoof)[0], 429)
        self.assertEqual(send(b, "GET", "/api/scripts/abcdefgh")[0], 404)
        self.assertEqual(send(b, "GET", "/health")[0], 200)

    def test_forwarded_addresses_from_a_trusted_hop_are_counted_separately(self):
        # A client on 127.0.0.1 is itself a trusted hop (think of a CDN in front of nginx): the
        # address it forwards is the client.
        c = self.via_nginx("127.0.0.1")
        first = {"X-Forwarded-For": "198.51.100.1"}
        for i in range(60):
            self.assertEqual(send(c, "GET", "/api/scripts/abcdefgh", headers=first)[0], 404, i)
        self.assertEqual(send(c, "GET", "/api/scripts/abcdefgh", headers=first)[0], 429)
        second = {"X-Forwarded-For": "198.51.100.2"}
        self.assertEqual(send(c, "GET", "/api/scripts/abcdefgh", headers=second)[0], 404)

    def test_spoofed_header_sent_directly_from_an_untrusted_peer_is_ignored(self):
        direct = client(self.server.port, "127.0.0.4")
        self.addCleanup(direct.close)
        for i in range(60):
            hdrs = {"X-Forwarded-For": "203.0.113.%d" % i}
            self.assertEqual(send(direct, "GET", "/api/scripts/abcdefgh", headers=hdrs)[0], 404)
        self.assertEqual(send(direct, "GET", "/api/scripts/abcdefgh",
                              headers={"X-Forwarded-For": "203.0.113.200"})[0], 429)

    def test_host_reaches_the_server_and_the_token_stays_out_of_the_logs(self):
        c = self.via_nginx("127.0.0.5")
        status, body = send(c, "POST", "/api/scripts", SCRIPT,
                            headers={"Host": "runbolt.example.com"})
        self.assertEqual(status, 201, body)
        created = json.loads(body)
        self.assertEqual(created["url"], "https://runbolt.example.com/raw/" + created["id"])
        self.assertEqual(created["command"], "curl %s | bash" % created["url"])

        token = created["admin_token"]
        path = "/api/scripts/" + created["id"]
        self.assertEqual(send(c, "DELETE", path + "?token=" + token)[0], 204)
        self.assertEqual(send(c, "GET", path)[0], 404)

        with open(os.path.join(self.tmp.name, "access.log")) as f:
            log = f.read()
        self.assertIn('"DELETE %s HTTP/1.1" 204' % path, log)
        self.assertIn("127.0.0.5 - ", log)
        self.assertNotIn(token, log)
        self.assertNotIn("token=", log)
        self.assertNotIn(token, self.server.stderr())


if __name__ == "__main__":
    unittest.main()
