"""What a hostile web page or client can make the real server do through its visitors' browsers:
cross-site writes to the API, pages without a browser policy, and byte-range amplification."""
import json
import os
import re
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

CSP = ("default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
       "form-action 'self'; frame-ancestors 'none'")
REFUSAL = b'{"error":"cross-origin request refused"}'
EVIL = "https://evil.example"
SCRIPT = json.dumps({"content": "echo owned", "runtime": "bash", "expires_in": "1h"})
# What an HTML form can send: field name and value joined by "=", so a name that ends in
# `"` and a value holding the rest give a body that is JSON.
FORM = '{"content":"echo owned","runtime":"bash","expires_in":"1h","x":"=y"}'


def stored_scripts(db_path):
    con = sqlite3.connect(db_path)
    try:
        return con.execute("SELECT count(*) FROM scripts").fetchone()[0]
    finally:
        con.close()


class CrossSiteWriteTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()
        self.addCleanup(self.server.__exit__)
        self.own = "http://127.0.0.1:%d" % self.server.port

    def post(self, body, ctype, origin=None, host=None):
        headers = {"Content-Type": ctype}
        if origin is not None:
            headers["Origin"] = origin
        return self.server.request("POST", "/api/scripts", body, headers, host_header=host)

    def create(self):
        status, _, body = self.post(SCRIPT, "application/json")
        self.assertEqual(status, 201)
        return json.loads(body)

    def assertRefused(self, answer, what):
        status, headers, body = answer
        self.assertEqual(status, 403, what)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8", what)
        self.assertEqual(body, REFUSAL, what)

    def test_posts_from_another_origin_are_refused_and_store_nothing(self):
        for body, ctype in [(FORM, "application/x-www-form-urlencoded"), (SCRIPT, "text/plain"),
                            (SCRIPT, "text/plain;charset=UTF-8"), (SCRIPT, "application/json")]:
            for origin in [EVIL, "null", "http://127.0.0.1:1",
                           "http://localhost:%d" % self.server.port]:
                self.assertRefused(self.post(body, ctype, origin), "%s from %s" % (ctype, origin))
        self.assertEqual(stored_scripts(self.server.db_path), 0)
        self.assertTrue(self.server.wait_for_stderr("[403] POST /api/scripts ("))

    def test_the_pages_own_origin_and_no_origin_work_as_before(self):
        cases = [
            (FORM, "application/x-www-form-urlencoded", self.own, None),
            (SCRIPT, "text/plain", self.own, None),
            (SCRIPT, "application/json", None, None),
            (SCRIPT, "text/plain", None, None),
            # Behind a TLS-terminating proxy: an https page, a Host without port.
            (SCRIPT, "application/json", "https://runbolt.example", "runbolt.example"),
            (SCRIPT, "application/json", "https://RUNBOLT.example:443", "runbolt.example"),
        ]
        for body, ctype, origin, host in cases:
            status, _, answer = self.post(body, ctype, origin, host)
            self.assertEqual(status, 201, (ctype, origin, host, answer))
            self.assertIn(b'"admin_token"', answer)
        self.assertEqual(stored_scripts(self.server.db_path), len(cases))

    def test_deletes_from_another_origin_are_refused(self):
        first, second, third = self.create(), self.create(), self.create()
        def delete(script, origin=None):
            path = "/api/scripts/%s?token=%s" % (script["id"], script["admin_token"])
            return self.server.request("DELETE", path,
                                       headers={"Origin": origin} if origin else None)

        for origin in [EVIL, "null"]:
            self.assertRefused(delete(first, origin), origin)
        self.assertEqual(self.server.request("GET", "/raw/" + first["id"])[0], 200)
        self.assertEqual(delete(first, self.own)[0], 204)
        self.assertEqual(delete(second)[0], 204)
        self.assertEqual(self.server.request("GET", "/raw/" + first["id"])[0], 404)
        # Reads are not refused, whatever page asks.
        status, _, body = self.server.request("GET", "/api/scripts/" + third["id"],
                                              headers={"Origin": EVIL})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["content"], "echo owned")

    def test_refusals_are_not_counted_by_the_rate_limiter(self):
        # Twice the API's limit of 60 requests a run, all refused before being counted.
        for i in range(120):
            self.assertRefused(self.post(SCRIPT, "text/plain", EVIL), "request %d" % i)
        self.create()


class BrowserPolicyHeadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        status, _, body = cls.server.request("GET", "/")
        if status == 404 and body == b"404 page not found\n":
            cls.server.__exit__()
            raise unittest.SkipTest("the executable carries no index.html (build the front end)")
        match = re.search(rb'src="(/assets/index-[A-Za-z0-9_-]+\.js)"', body)
        cls.script = match.group(1).decode()
        match = re.search(rb'href="(/assets/index-[A-Za-z0-9_-]+\.css)"', body)
        cls.style = match.group(1).decode()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_html_answers_carry_the_policy(self):
        for method, path, status in [("GET", "/", 200), ("HEAD", "/", 200), ("GET", "/s/abc", 200),
                                     ("GET", "/s/abc/delete", 200), ("GET", "/health/", 301)]:
            got, headers, _ = self.server.request(method, path)
            self.assertEqual(got, status, path)
            self.assertTrue(headers.get("content-type", "").startswith("text/html"), path)
            self.assertEqual(headers.get("content-security-policy"), CSP, method + " " + path)
            self.assertEqual(headers.get("referrer-policy"), "no-referrer", method + " " + path)

    def test_other_answers_keep_their_headers(self):
        status, _, body = self.server.request("POST", "/api/scripts", SCRIPT,
                                              {"Content-Type": "application/json"})
        self.assertEqual(status, 201)
        created = json.loads(body)
        cases = [
            ("GET", "/raw/" + created["id"], 200, "text/x-shellscript; charset=utf-8"),
            ("GET", "/api/scripts/" + created["id"], 200, "application/json; charset=utf-8"),
            ("GET", "/api/nope", 404, "application/json; charset=utf-8"),
            ("GET", "/health", 200, "application/json; charset=utf-8"),
            ("GET", self.script, 200, "text/javascript; charset=utf-8"),
            ("GET", self.style, 200, "text/css; charset=utf-8"),
        ]
        for method, path, status, ctype in cases:
            got, headers, _ = self.server.request(method, path)
            self.assertEqual(got, status, path)
            self.assertEqual(headers.get("content-type"), ctype, path)
            self.assertNotIn("content-security-policy", headers, path)
            self.assertNotIn("referrer-policy", headers, path)
        _, headers, _ = self.server.request("POST", "/api/scripts", "{",
                                            {"Content-Type": "application/json"})
        self.assertNotIn("content-security-policy", headers)


class RangeAmplificationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        status, _, body = cls.server.request("GET", "/")
        match = re.search(rb'src="(/assets/index-[A-Za-z0-9_-]+\.js)"', body)
        if status != 200:
            match = None
        if not match:
            cls.server.__exit__()
            raise unittest.SkipTest("the executable carries no front end (build it)")
        cls.script = match.group(1).decode()
        cls.data = cls.server.request("GET", cls.script)[2]

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_many_overlapping_ranges_get_the_whole_file(self):
        # 680 KB of one-byte ranges over the first bytes: fewer bytes in all than the file, so
        # only their number can refuse them. As multipart, the answer was tens of MB.
        n = min(170000, len(self.data) - 1)
        header = "bytes=" + ",".join("0-0" for _ in range(n))
        status, headers, body = self.server.request("GET", self.script, headers={"Range": header})
        self.assertEqual(status, 200)
        self.assertEqual(int(headers["content-length"]), len(self.data))
        self.assertEqual(body, self.data)
        self.assertNotIn("content-range", headers)

    def test_up_to_sixteen_ranges_are_still_served(self):
        for n, status in [(2, 206), (16, 206), (17, 200)]:
            header = "bytes=" + ",".join("%d-%d" % (i * 10, i * 10 + 4) for i in range(n))
            got, headers, body = self.server.request("GET", self.script, headers={"Range": header})
            self.assertEqual(got, status, n)
            if status == 206:
                self.assertTrue(headers["content-type"].startswith("multipart/byteranges"), n)
                self.assertEqual(body.count(b"Content-Range: bytes "), n)
                self.assertLess(len(body), 16 * 256 + n * 5 + 128)
            else:
                self.assertEqual(body, self.data)


if __name__ == "__main__":
    unittest.main()
