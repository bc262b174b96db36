// The static routes as the router runs them: GET /, the no-route handler, redirects, the
// index-page fallback and API-only mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "assets/static.hpp"
#include "helpers.hpp"
#include "log/log.hpp"
#include "router/htmlpolicy.hpp"
#include "support/logcapture.hpp"

namespace runbolt::assets {
namespace {

using testing_::Answer;
using testing_::Do;
using testing_::FixtureFile;
using testing_::MakeRouter;

// Types are compared as whole strings, charset included; the API-only 404 below sends a bare
// "text/plain" that kText does not match.
constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kJS = "text/javascript; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json; charset=utf-8";
// The body of the 404 that the /api and /raw prefixes get in place of the index page.
constexpr const char* kNotFoundJSON = R"({"error":"not found"})";

class StaticTest : public ::testing::Test {
 protected:
  // A fresh fixture object is built for each test, so each test gets its own router over the
  // fixture files.
  router::Router r = MakeRouter(FixtureFiles());
};

// The index page is served like a plain file: status 200, the full fixture bytes and byte ranges
// offered. It has no Last-Modified, ETag, Cache-Control or Content-Encoding, but it does carry the
// HTML security headers. what labels the request in failure output.
void ExpectIndexPage(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.status, 200) << what;
  EXPECT_EQ(a.contentType(), kHTML) << what;
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << what;
  EXPECT_EQ(a.body, FixtureFile("index.html")) << what;
  EXPECT_FALSE(a.header("Last-Modified")) << what;
  EXPECT_FALSE(a.header("ETag")) << what;
  EXPECT_FALSE(a.header("Cache-Control")) << what;
  EXPECT_FALSE(a.header("Content-Encoding")) << what;
  EXPECT_EQ(a.header("Content-Security-Policy"), router::kContentSecurityPolicy) << what;
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << what;
}

// Each case must fall through to the index page. That covers GET /, other methods on "/",
// client-side routes, case-changed lookalikes of /api and /raw, and folder paths ending in "/". It
// also covers unknown names and non-canonical spellings of index.html such as "//index.html" or
// "/assets/../index.html", which are neither cleaned up nor redirected.
TEST_F(StaticTest, IndexPageForRootClientRoutesAndUnknownPaths) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/"},          // the GET / route
      {"HEAD", "/"},         // no-route path: only GET is routed for "/"
      {"POST", "/"},         // any method
      {"GET", "/s/abc123"},  // client-side routes
      {"GET", "/s/abc123/delete"},
      {"DELETE", "/s/abc123"},
      {"POST", "/health"},   // a known path with another method
      {"GET", "/API/nope"},  // case matters for /api
      {"GET", "/Raw/x"},
      {"GET", "/ap"},
      {"GET", "/assets/"},  // folders with a final "/" name nothing: no listing
      {"GET", "/assets/img/"},
      {"GET", "/nope.js"},
      {"GET", "/assets/index-Ab12cd34.js/"},
      {"GET", "//index.html"},
      {"GET", "/./index.html"},
      {"GET", "/assets/../index.html"},
      {"GET", "/index.htm"},
      {"GET", "/?x=1"},
      {"OPTIONS", "*"},
  };
  for (const Case& c : cases) {
    // The label is "METHOD target", e.g. "POST /health".
    ExpectIndexPage(Do(r, c.method, c.target), std::string(c.method) + " " + c.target);
  }
}

// The body pointer must equal the embedded data's own pointer, so the answer points into the
// embedded bytes rather than a copy. This holds both for the fallback page and for a named asset.
TEST_F(StaticTest, IndexBodyIsTheEmbeddedBytesNotACopy) {
  Answer a = Do(r, "GET", "/s/abc123");
  EXPECT_EQ(a.bodyData, FixtureFile("index.html").data());
  a = Do(r, "GET", "/assets/index-Ab12cd34.js");
  EXPECT_EQ(a.bodyData, FixtureFile("assets/index-Ab12cd34.js").data());
}

// A named file is served under any method, PUT included. A query string does not affect the lookup
// ("/.gitkeep?x=1"), and the type comes from the name or the sniffed bytes.
TEST_F(StaticTest, NamedFiles) {
  struct Case {
    const char* target;
    const char* file;
    const char* type;
  } cases[] = {
      {"/assets/index-Ab12cd34.js", "assets/index-Ab12cd34.js", kJS},
      {"/assets/index-Ab12cd34.css", "assets/index-Ab12cd34.css", "text/css; charset=utf-8"},
      {"/assets/img/logo.PNG.JS", "assets/img/logo.PNG.JS", kJS},
      {"/favicon.ico", "favicon.ico", "image/x-icon"},
      {"/robots.txt", "robots.txt", kText},
      {"/assets/img/bytes.bin", "assets/img/bytes.bin", "application/octet-stream"},
      {"/.gitkeep", ".gitkeep", kText},
      {"/.gitkeep?x=1", ".gitkeep", kText},
  };
  // 3 methods times 8 targets makes 24 requests, all expected to return the same file.
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    for (const Case& c : cases) {
      Answer a = Do(r, method, c.target);
      EXPECT_EQ(a.status, 200) << method << " " << c.target;
      EXPECT_EQ(a.contentType(), c.type) << c.target;
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << c.target;
      EXPECT_EQ(a.body, FixtureFile(c.file)) << c.target;
      EXPECT_FALSE(a.header("Last-Modified")) << c.target;
    }
  }
}

// Any unrouted path that starts with the characters "/api" or "/raw" gets the JSON 404, whether or
// not a "/" follows, so "/apiary" and "/rawx" match too. The match is case-sensitive, since
// "/API/nope" and "/ap" get the index page instead.
TEST_F(StaticTest, ApiAndRawPrefixesGetJSONNotFound) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api/nope"},
      {"GET", "/apiary"},
      {"GET", "/rawx"},
      {"GET", "/api"},
      {"GET", "/raw"},
      {"POST", "/raw/abc"},
      {"PUT", "/api/scripts/x"},
      {"HEAD", "/api/nope"},
      {"GET", "/api//scripts/abc"},
      {"GET", "/raw/a/b"},
      {"GET", "/api/index.html"},
      {"GET", "/api?x=1"},
  };
  for (const Case& c : cases) {
    Answer a = Do(r, c.method, c.target);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(a.contentType(), kJSON) << c.target;
    EXPECT_EQ(a.body, kNotFoundJSON) << c.target;
  }
  // Routed paths are untouched.
  EXPECT_EQ(Do(r, "GET", "/raw/abc").body, "raw");
  // These bodies come from the handlers the test router registers; they show the prefix rule only
  // catches unrouted paths.
  EXPECT_EQ(Do(r, "GET", "/api/scripts/abc").body, "script");
  EXPECT_EQ(Do(r, "GET", "/health").body, R"({"status":"ok"})");
}

// Two redirect shapes apply to any method. /index.html goes to "./", and a folder named without
// its final "/" goes to its last segment plus "/", so "/assets/img" becomes "img/". A non-empty
// query is kept, an empty one is dropped, and "/." also becomes "./".
TEST_F(StaticTest, Redirects) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/index.html", "./"},
      {"GET", "/index.html?a=1&b=2", "./?a=1&b=2"},
      {"HEAD", "/index.html", "./"},
      {"POST", "/index.html", "./"},
      {"GET", "/assets", "assets/"},
      {"GET", "/assets?v=2", "assets/?v=2"},
      {"GET", "/assets?", "assets/"},  // an empty query is not kept
      {"DELETE", "/assets", "assets/"},
      {"GET", "/assets/img", "img/"},
      {"GET", "/.", "./"},
  };
  // A redirect carries neither a body nor a Content-Type.
  for (const Case& c : cases) {
    Answer a = Do(r, c.method, c.target);
    EXPECT_EQ(a.status, 301) << c.method << " " << c.target;
    EXPECT_EQ(a.header("Location"), c.location) << c.target;
    EXPECT_EQ(a.body, "") << c.target;
    EXPECT_FALSE(a.header("Content-Type")) << c.target;
  }
  // The redirect targets load the index page without a further redirect.
  ExpectIndexPage(Do(r, "GET", "/"), "/ after /index.html");
  ExpectIndexPage(Do(r, "GET", "/assets/"), "/assets/ after /assets");
}

// The redirect is chosen before If-None-Match or Range is read, so neither a 304 nor a 206 can
// take its place.
TEST_F(StaticTest, RedirectDecidedBeforeConditionalHeaders) {
  Answer a = Do(r, "GET", "/index.html", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header("Location"), "./");
}

// A front end whose build has not run: dist holds only .gitkeep.
TEST(StaticNoIndexTest, IndexPageMissingGivesPlain404) {
  // Opening succeeds with only .gitkeep present, but there is no index page to fall back to. Each
  // of these paths, the would-be redirects included, gets a plain-text 404 marked nosniff.
  const File files[] = {{"dist/.gitkeep", ""}};
  router::Router r = MakeRouter(files);
  for (const char* target : {"/", "/s/abc123", "/assets/", "/index.html", "/nope"}) {
    for (const char* method : {"GET", "HEAD"}) {
      Answer a = Do(r, method, target);
      EXPECT_EQ(a.status, 404) << method << " " << target;
      EXPECT_EQ(a.contentType(), kText) << target;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << target;
      EXPECT_EQ(a.body, "404 page not found\n") << target;
    }
  }
  // Named files are still served, and the /api prefix still gets its JSON 404.
  Answer keep = Do(r, "GET", "/.gitkeep");
  EXPECT_EQ(keep.status, 200);
  EXPECT_EQ(keep.contentType(), kText);
  EXPECT_EQ(Do(r, "GET", "/api/x").body, kNotFoundJSON);
}

using LogCapture = testsupport::ProcessLogCapture;

// With no dist folder at all, building the router logs one line once. Every unrouted path then
// gets a default 404 with no charset and no final newline, unlike the plain 404 above.
TEST(StaticApiOnlyTest, NoTreeLogsOnceAndLeavesTheDefault404) {
  LogCapture logs;
  router::Router r = MakeRouter({});
  std::string text = logs.text();
  const std::string line =
      "no embedded static files, API-only mode: open dist: file does not exist\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // find and rfind agree only when the line appears exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  // The whole capture is one timestamp prefix of 20 characters plus the message, so nothing else
  // was logged.
  EXPECT_EQ(text.size(), std::string("2024/05/29 14:03:07 ").size() + line.size()) << text;

  for (const char* target : {"/", "/s/abc123", "/api/nope", "/raw", "/index.html", "/assets"}) {
    Answer a = Do(r, "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.contentType(), "text/plain") << target;
    EXPECT_EQ(a.body, "404 page not found") << target;
  }
  // Routed API paths still work in this mode.
  EXPECT_EQ(Do(r, "GET", "/health").status, 200);
}

// Runs against the tree actually embedded in the executable and is skipped when that tree cannot
// be opened. Every file other than index.html must be served at its path below the root, with the
// body pointing at the embedded bytes.
TEST(StaticExecutableTreeTest, EveryDistFileServedAtItsPath) {
  auto opened = Tree::Open(EmbeddedFiles(), kStaticRoot);
  if (opened.err) GTEST_SKIP() << "executable built without dist/";
  router::Router r = MakeRouter(EmbeddedFiles());
  for (const File& f : EmbeddedFiles()) {
    // Removes the root and the "/" after it, so "root/a/b.js" becomes "a/b.js".
    std::string name(f.path.substr(kStaticRoot.size() + 1));
    // Requesting index.html by name redirects to "./", so the page is checked through "/" below.
    if (name == "index.html") continue;
    Answer a = Do(r, "GET", "/" + name);
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(a.body, f.data) << name;
    EXPECT_EQ(a.bodyData, f.data.data()) << name;
  }
  // Runs only when the build produced an index page.
  if (const Entry* index = opened.value.find("index.html")) {
    Answer a = Do(r, "GET", "/");
    EXPECT_EQ(a.body, index->data);
    EXPECT_EQ(a.contentType(), kHTML);
  }
}

}  // namespace
}  // namespace runbolt::assets
