"""The embedded front end and the index-page fallback, against the real executables.

RUNBOLT_BIN carries backend/internal/assets/dist as it was when it was built; when that build had
no front end (no index.html), the tests that need one are skipped. RUNBOLT_APIONLY_BIN carries no
files at all.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402

HTML = "text/html; charset=utf-8"
NOT_FOUND_JSON = b'{"error":"not found"}'
API_ONLY_LINE = "no embedded static files, API-only mode: "


class FrontEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        status, headers, body = cls.server.request("GET", "/")
        if status == 404 and body == b"404 page not found\n":
            cls.server.__exit__()
            raise unittest.SkipTest(
                "the executable carries no index.html: build the front end into "
                "backend/internal/assets/dist (cd frontend && npm run build), then rebuild runbolt")
        cls.index = body
        match = re.search(rb'src="/assets/(index-[A-Za-z0-9_-]+\.js)"', body)
        cls.script = "/assets/" + match.group(1).decode() if match else None
        match = re.search(rb'href="/assets/(index-[A-Za-z0-9_-]+\.css)"', body)
        cls.style = "/assets/" + match.group(1).decode() if match else None

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def get(self, path, method="GET", headers=None):
        return self.server.request(method, path, headers=headers)

    def assertIndexPage(self, answer, what):
        status, headers, body = answer
        self.assertEqual(status, 200, what)
        self.assertEqual(headers.get("content-type"), HTML, what)
        self.assertEqual(headers.get("accept-ranges"), "bytes", what)
        self.assertEqual(int(headers["content-length"]), len(self.index), what)
        self.assertNotIn("last-modified", headers, what)
        self.assertNotIn("etag", headers, what)
        self.assertEqual(body, self.index, what)

    def test_index_page(self):
        self.assertIndexPage(self.get("/"), "GET /")
        self.assertTrue(self.index.lower().startswith(b"<!doctype html"))
        self.assertIn(b'<div id="root"></div>', self.index)
        self.assertIn("<title>Runbolt - 脚本快速转运行链接</title>".encode(), self.index)
        self.assertTrue(self.server.wait_for_stderr("[200] GET / ("))

    def test_client_routes_and_unknown_paths_get_the_index_page(self):
        for method, path in [("GET", "/s/abc123"), ("GET", "/s/abc123/delete"),
                             ("GET", "/assets/"), ("GET", "/API/nope"), ("POST", "/health"),
                             ("DELETE", "/s/abc123"), ("GET", "/s/abc123?x=1")]:
            self.assertIndexPage(self.get(path, method), method + " " + path)

    def test_head_root(self):
        status, headers, body = self.get("/", "HEAD")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), HTML)
        self.assertEqual(int(headers["content-length"]), len(self.index))
        self.assertEqual(body, b"")

    def test_redirects(self):
        for path, location in [("/assets", "assets/"), ("/index.html", "./"),
                               ("/index.html?a=1", "./?a=1"), ("/.", "./")]:
            status, headers, body = self.get(path)
            self.assertEqual(status, 301, path)
            self.assertEqual(headers.get("location"), location, path)
            self.assertEqual(body, b"", path)

    def test_api_and_raw_prefixes_get_json_404(self):
        for method, path in [("GET", "/api/nope"), ("GET", "/apiary"), ("GET", "/rawx"),
                             ("GET", "/api"), ("GET", "/raw"), ("POST", "/raw/abc"),
                             ("PUT", "/api/scripts/x")]:
            status, headers, body = self.get(path, method)
            self.assertEqual(status, 404, path)
            self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8", path)
            self.assertEqual(body, NOT_FOUND_JSON, path)

    def test_script_and_stylesheet(self):
        for path, ctype in [(self.script, "text/javascript; charset=utf-8"),
                            (self.style, "text/css; charset=utf-8")]:
            if path is None:
                self.skipTest("the index page names no /assets/index-<hash> file")
            status, headers, body = self.get(path)
            self.assertEqual(status, 200, path)
            self.assertEqual(headers.get("content-type"), ctype, path)
            self.assertEqual(int(headers["content-length"]), len(body), path)
            self.assertGreater(len(body), 0, path)

    def test_ranges_on_the_script(self):
        if self.script is None:
            self.skipTest("the index page names no script")
        _, _, full = self.get(self.script)
        size = len(full)

        status, headers, body = self.get(self.script, headers={"Range": "bytes=0-99"})
        self.assertEqual(status, 206)
        self.assertEqual(headers.get("content-range"), "bytes 0-99/%d" % size)
        self.assertEqual(headers.get("content-length"), "100")
        self.assertEqual(body, full[:100])

        status, headers, body = self.get(self.script, "HEAD", {"Range": "bytes=-10"})
        self.assertEqual(status, 206)
        self.assertEqual(headers.get("content-range"), "bytes %d-%d/%d" % (size - 10, size - 1, size))
        self.assertEqual(headers.get("content-length"), "10")
        self.assertEqual(body, b"")

        status, headers, body = self.get(self.script, headers={"Range": "bytes=999999-"})
        self.assertEqual(status, 416)
        self.assertEqual(headers.get("content-range"), "bytes */%d" % size)
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(body, b"invalid range: failed to overlap\n")

        status, headers, body = self.get(self.script, headers={"Range": "bytes=0-9,20-29"})
        self.assertEqual(status, 206)
        boundary = headers["content-type"].split("boundary=", 1)[1]
        self.assertEqual(int(headers["content-length"]), len(body))
        part = ("Content-Type: text/javascript; charset=utf-8\r\n\r\n").encode()
        want = (b"--" + boundary.encode() + b"\r\nContent-Range: bytes 0-9/%d\r\n" % size + part +
                full[0:10] + b"\r\n--" + boundary.encode() +
                b"\r\nContent-Range: bytes 20-29/%d\r\n" % size + part + full[20:30] +
                b"\r\n--" + boundary.encode() + b"--\r\n")
        self.assertEqual(body, want)

    def test_conditional_headers(self):
        status, headers, body = self.get("/", headers={"If-None-Match": "*"})
        self.assertEqual(status, 304)
        self.assertNotIn("content-type", headers)
        self.assertNotIn("content-length", headers)
        self.assertEqual(self.get("/", headers={"If-Match": '"abc"'})[0], 412)
        self.assertIndexPage(
            self.get("/", headers={"If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}), "IMS")

    def test_gitkeep_is_served_empty(self):
        status, headers, body = self.get("/.gitkeep")
        if headers.get("content-type") == HTML:
            self.skipTest("the front-end build removed dist/.gitkeep")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(headers.get("content-length"), "0")
        self.assertEqual(body, b"")


class ApiOnlyTest(unittest.TestCase):
    def test_api_only_mode(self):
        with Server(apionly=True) as server:
            for path in ["/", "/s/abc123", "/api/nope", "/index.html", "/assets/"]:
                status, headers, body = server.request("GET", path)
                self.assertEqual(status, 404, path)
                self.assertEqual(headers.get("content-type"), "text/plain", path)
                self.assertEqual(body, b"404 page not found", path)
            self.assertEqual(server.request("GET", "/health")[0], 200)
            self.assertTrue(server.wait_for_stderr("[404] GET /s/abc123 ("))
            lines = [l for l in server.stderr_lines() if API_ONLY_LINE in l]
            self.assertEqual(len(lines), 1, server.stderr())
            self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(API_ONLY_LINE) + ".+$")

    def test_full_executable_does_not_log_api_only(self):
        with Server() as server:
            server.request("GET", "/health")
            self.assertTrue(server.wait_for_stderr("[200] GET /health ("))
            self.assertNotIn(API_ONLY_LINE, server.stderr())


if __name__ == "__main__":
    unittest.main()
