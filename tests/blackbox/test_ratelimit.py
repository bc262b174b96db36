"""Per-client rate limits and TRUSTED_PROXIES, against the real server."""
import http.client
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

REFUSAL = b'{"error":"rate limit exceeded"}'
SCRIPT = json.dumps({"content": "echo hi", "runtime": "bash", "expires_in": "1h"})


class Client:
    """One keep-alive connection to the server, optionally from a given local address."""

    def __init__(self, server, source="127.0.0.1", host="127.0.0.1"):
        self.conn = http.client.HTTPConnection(host, server.port, timeout=30,
                                               source_address=(source, 0))

    def send(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        r = self.conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()

    def close(self):
        self.conn.close()


class RateLimitTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()
        self.addCleanup(self.server.__exit__)
        self.client = Client(self.server)
        self.addCleanup(self.client.close)

    def assertRefused(self, answer):
        status, headers, body = answer
        self.assertEqual(status, 429)
        self.assertEqual(body, REFUSAL)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        self.assertNotIn("retry-after", headers)

    def test_61st_api_request_is_refused(self):
        for i in range(60):
            status, _, _ = self.client.send("GET", "/api/scripts/abcdefgh")
            self.assertEqual(status, 404, "request %d" % (i + 1))
        self.assertRefused(self.client.send("GET", "/api/scripts/abcdefgh"))
        self.assertRefused(self.client.send("DELETE", "/api/scripts/abcdefgh?token=x"))
        self.assertTrue(self.server.wait_for_stderr("[429] GET /api/scripts/abcdefgh ("))

    def test_unlimited_paths_are_not_counted(self):
        status, _, body = self.client.send("POST", "/api/scripts", SCRIPT)
        self.assertEqual(status, 201, body)
        raw = "/raw/" + json.loads(body)["id"]
        for _ in range(70):
            self.assertEqual(self.client.send("GET", raw)[0], 200)
            self.assertEqual(self.client.send("GET", "/health")[0], 200)
            self.assertEqual(self.client.send("GET", "/api/nope")[0], 404)
            self.assertEqual(self.client.send("GET", "/api/scripts/abc/")[0], 301)  # redirect only
        # Only the create above was counted: 59 more pass.
        for i in range(59):
            self.assertNotEqual(self.client.send("GET", "/api/scripts/abcdefgh")[0], 429, i)
        self.assertRefused(self.client.send("GET", "/api/scripts/abcdefgh"))

    def test_create_limit_and_its_refusals_count_for_the_general_limit(self):
        for i in range(10):
            self.assertEqual(self.client.send("POST", "/api/scripts", SCRIPT)[0], 201, i)
        self.assertRefused(self.client.send("POST", "/api/scripts", SCRIPT))
        self.assertRefused(self.client.send("POST", "/api/scripts", "not even json"))
        # 12 counted by the general limiter so far.
        for i in range(48):
            self.assertEqual(self.client.send("GET", "/api/scripts/abcdefgh")[0], 404, i)
        self.assertRefused(self.client.send("GET", "/api/scripts/abcdefgh"))

    def test_forwarding_headers_from_an_untrusted_peer_are_ignored(self):
        for i in range(60):
            spoof = {"X-Forwarded-For": "203.0.113.%d" % i, "X-Real-IP": "198.51.100.%d" % i}
            self.assertEqual(self.client.send("GET", "/api/scripts/abcdefgh", headers=spoof)[0],
                             404)
        self.assertRefused(self.client.send("GET", "/api/scripts/abcdefgh",
                                            headers={"X-Forwarded-For": "192.0.2.200"}))

    def test_clients_are_counted_by_peer_address(self):
        for _ in range(60):
            self.client.send("GET", "/api/scripts/abcdefgh")
        self.assertRefused(self.client.send("GET", "/api/scripts/abcdefgh"))
        other = Client(self.server, source="127.0.0.2")
        self.addCleanup(other.close)
        self.assertEqual(other.send("GET", "/api/scripts/abcdefgh")[0], 404)
        try:
            v6 = Client(self.server, source="::1", host="::1")
            status = v6.send("GET", "/api/scripts/abcdefgh")[0]
            v6.close()
        except OSError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        self.assertEqual(status, 404)


class TrustedProxiesTest(unittest.TestCase):
    def test_malformed_entry_ends_the_process_before_listening(self):
        for value, element in [("10.0.0.0/8, bogus", "bogus"),
                               ("10.0.0.0/33", "10.0.0.0/33"),
                               ("127.0.0.1,::1/129", "::1/129"),
                               ("1.2.3.4/", "1.2.3.4/")]:
            with self.subTest(value=value):
                with Server(env={"TRUSTED_PROXIES": value}, wait=False) as s:
                    code = s.wait_exit()
                    self.assertEqual(code, 1, s.stderr())
                    self.assertIn('invalid TRUSTED_PROXIES entry "%s"' % element, s.stderr())
                    self.assertNotIn("Listening on", s.stderr())
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", s.port), timeout=1).close()

    def test_trusted_peer_forwards_client_addresses(self):
        with Server(env={"TRUSTED_PROXIES": " , 10.0.0.0/8,127.0.0.1 ,"}) as s:
            c = Client(s)
            self.addCleanup(c.close)
            a = {"X-Forwarded-For": "203.0.113.1, 10.1.2.3"}
            for i in range(60):
                self.assertEqual(c.send("GET", "/api/scripts/abcdefgh", headers=a)[0], 404, i)
            self.assertEqual(c.send("GET", "/api/scripts/abcdefgh", headers=a)[0], 429)
            # Another forwarded client, and the proxy itself, have counts of their own.
            b = {"X-Forwarded-For": "203.0.113.2"}
            self.assertEqual(c.send("GET", "/api/scripts/abcdefgh", headers=b)[0], 404)
            self.assertEqual(c.send("GET", "/api/scripts/abcdefgh")[0], 404)
            # An unusable X-Forwarded-For falls back to X-Real-IP.
            bad = {"X-Forwarded-For": "203.0.113.1, junk", "X-Real-IP": "203.0.113.3"}
            self.assertEqual(c.send("GET", "/api/scripts/abcdefgh", headers=bad)[0], 404)


if __name__ == "__main__":
    unittest.main()
