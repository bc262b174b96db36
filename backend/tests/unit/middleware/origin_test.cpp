/*
 * Tests SameOriginAs, which compares an Origin header value with a Host header value, and the
 * SameOrigin middleware built on it. The first test is a table of Origin/Host pairs. The other
 * tests serve requests through an Api fixture: a router group that puts SameOrigin ahead of
 * RateLimit over a limiter on a fixed clock. They read back the status, the body and a count of
 * handler runs. Together they check which methods and Origin values get the 403 refusal, that a
 * refusal happens before the limiter counts, and that only the first Origin header decides.
 */
#include "middleware/origin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "middleware/ratelimit.hpp"
#include "router/router.hpp"

namespace runbolt::middleware {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with the response body, so any change to the middleware's message must be
// made here too.
constexpr std::string_view kRefusal = R"({"error":"cross-origin request refused"})";

TEST(SameOriginAs, OriginAgainstHost) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      // Same host and port, written in different ways.
      {"http://localhost:8080", "localhost:8080", true},
      {"http://runbolt.example", "runbolt.example", true},
      {"https://runbolt.example", "runbolt.example", true},  // TLS proxy: Host names no port
      {"https://runbolt.example", "runbolt.example:443", true},
      {"http://runbolt.example", "runbolt.example:80", true},
      {"https://runbolt.example:443", "runbolt.example", true},
      {"http://Runbolt.EXAMPLE", "runbolt.example", true},   // host case
      {"HTTPS://runbolt.example", "RUNBOLT.example", true},  // scheme case
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://[::1]", "[::1]", true},
      {"http://localhost:8080", "localhost:08080", true},  // ports compared as numbers
      // Another host or port.
      {"https://evil.example", "runbolt.example", false},
      {"https://evil.example", "localhost:8080", false},
      {"http://localhost:8081", "localhost:8080", false},
      {"http://localhost", "localhost:8080", false},
      {"https://runbolt.example", "runbolt.example:80", false},
      {"http://runbolt.example", "runbolt.example:443", false},
      {"https://runbolt.example:8443", "runbolt.example", false},
      {"http://runbolt.example.evil.example", "runbolt.example", false},
      {"http://runbolt.example.", "runbolt.example", false},
      {"http://127.0.0.1:8080", "localhost:8080", false},
      {"http://[::1]:8080", "127.0.0.1:8080", false},
      // Origins that are no host and port: never the same.
      {"null", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"localhost:8080", "localhost:8080", false},
      {"//localhost:8080", "localhost:8080", false},
      {"ftp://localhost:8080", "localhost:8080", false},
      {"file://", "localhost", false},
      {"chrome-extension://localhost", "localhost", false},
      {"http://", "localhost", false},
      {"http://:8080", ":8080", false},
      {"http://localhost:8080/", "localhost:8080", false},  // a path
      {"http://localhost:8080/x", "localhost:8080", false},
      {"http://evil.example@localhost:8080", "localhost:8080", false},  // user info
      {"http://localhost:8080?x", "localhost:8080", false},
      {"http://localhost:8080#x", "localhost:8080", false},
      {"http://localhost:", "localhost:", false},  // empty port
      {"http://localhost:0", "localhost:0", false},
      {"http://localhost:65536", "localhost:65536", false},
      {"http://localhost:99999999999999999999", "localhost:99999999999999999999", false},
      {"http://localhost:+80", "localhost:+80", false},
      {"http://localhost:8080 http://evil.example", "localhost:8080", false},  // a list
      {"http://local host", "local host", false},
      {"http://[::1", "[::1", false},
      {"http://[]:80", "[]:80", false},
      {"http://[::1]x", "[::1]x", false},
      // A Host that does not parse matches nothing, not even itself.
      {"http://localhost:8080", "", false},
      {"http://localhost:8080", "localhost:8080/", false},
      {"http://localhost:8080", "localhost:80:80", false},
  };
  for (const Case& c : cases) {
    // The streamed pair names the failing case, since one EXPECT covers the whole table.
    EXPECT_EQ(SameOriginAs(c.origin, c.host), c.same)
        << "Origin: " << c.origin << " / Host: " << c.host;
  }
}

// The API's route shape as the server builds it: SameOrigin before the general limiter.
struct Api {
  // The clock never moves in these tests, so every request falls in one window of the limiter.
  nanoseconds now{1'000'000s};
  // The limiter lets 60 requests through per 60 s. The lambda captures this, so an Api must stay
  // where it was built.
  rateLimiter general{60, 60s, [this] { return now; }};
  // Counts handler runs; a refused request leaves it at 0, which shows the refusal came before the
  // handler.
  int ran = 0;
  router::Router r;

  Api() {
    // SameOrigin is listed first; RefusalsAreNotCountedByTheLimiter depends on that order.
    auto api = r.group("/api", {SameOrigin(), RateLimit(general)});
    auto handler = [this](router::Context& c) {
      ++ran;
      c.json(200, {{"ok", std::string("yes")}});
    };
    // One route per method in the case table, so every case reaches a handler unless a middleware
    // refuses it.
    api.handle("POST", "/scripts", {handler});
    api.handle("GET", "/scripts/:id", {handler});
    api.handle("DELETE", "/scripts/:id", {handler});
    api.handle("PUT", "/scripts/:id", {handler});
  }

  struct Answer {
    int status;
    std::string body;
  };

  // The peer is fixed, so all requests of one Api count against one limiter key. The Host header
  // is appended after the caller's headers, so a caller's Origin headers keep their order.
  Answer send(std::string method, std::string path, std::vector<router::Header> headers,
              std::string host = "runbolt.example") {
    router::Request req;
    req.method = std::move(method);
    req.path = req.target = std::move(path);
    req.peer = "192.0.2.1:40000";
    req.host = host;
    headers.push_back({"Host", host});
    req.headers = std::move(headers);
    // The response body is copied into a std::string so the Answer outlives ctx.
    router::Context ctx(std::move(req));
    r.serve(ctx);
    return {ctx.response().status, std::string(ctx.response().body)};
  }
};

// The default Host is runbolt.example with no port. That is why both the https and the http form
// of the page's own origin pass: each is taken at its scheme's default port.
TEST(SameOrigin, RefusesCrossSiteWritesOnly) {
  struct Case {
    const char* method;
    std::vector<router::Header> headers;
    bool refused;
  } cases[] = {
      {"POST", {{"Origin", "https://evil.example"}}, true},
      {"DELETE", {{"Origin", "https://evil.example"}}, true},
      {"PUT", {{"Origin", "https://evil.example"}}, true},
      {"POST", {{"Origin", "null"}}, true},  // sandboxed frames, data: pages
      {"POST", {{"Origin", ""}}, true},
      {"POST", {{"origin", "https://evil.example"}}, true},  // header names have no case
      // The page's own origin, over the TLS proxy or directly.
      {"POST", {{"Origin", "https://runbolt.example"}}, false},
      {"DELETE", {{"Origin", "http://runbolt.example"}}, false},
      // No Origin: command-line clients and scripts.
      {"POST", {}, false},
      {"DELETE", {}, false},
      {"POST", {{"Referer", "https://evil.example/"}}, false},
      // Reads are not refused whatever their origin.
      {"GET", {{"Origin", "https://evil.example"}}, false},
  };
  for (const Case& c : cases) {
    // A fresh Api per case, so ran and the limiter start from zero.
    Api api;
    // POST goes to the collection route and every other method to an item route, matching the
    // routes the fixture registers.
    const std::string path = c.method == std::string("POST") ? "/api/scripts" : "/api/scripts/x";
    const Api::Answer res = api.send(c.method, path, c.headers);
    const std::string what =
        std::string(c.method) + " with " + (c.headers.empty() ? "no header" : c.headers[0].value);
    if (c.refused) {
      EXPECT_EQ(res.status, 403) << what;
      EXPECT_EQ(res.body, kRefusal) << what;
      EXPECT_EQ(api.ran, 0) << what;
    } else {
      EXPECT_EQ(res.status, 200) << what;
      EXPECT_EQ(api.ran, 1) << what;
    }
  }
}

// 100 refused requests leave the limiter table empty, so the next 60 same-origin requests use the
// full budget and the 61st gets 429.
TEST(SameOrigin, RefusalsAreNotCountedByTheLimiter) {
  Api api;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(api.send("POST", "/api/scripts", {{"Origin", "https://evil.example"}}).status, 403);
  }
  EXPECT_EQ(api.general.size(), 0u);
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(api.send("POST", "/api/scripts", {{"Origin", "https://runbolt.example"}}).status, 200)
        << "request " << i;
  }
  EXPECT_EQ(api.send("POST", "/api/scripts", {}).status, 429);
  // Once the limit is reached, a cross-site request is still told why it is refused.
  EXPECT_EQ(api.send("POST", "/api/scripts", {{"Origin", "https://evil.example"}}).status, 403);
}

// The first Origin names another site, so the request is refused even though the second one
// matches. The later call shows that a Host with a port matches an Origin with the same port.
TEST(SameOrigin, FirstOriginHeaderDecides) {
  Api api;
  EXPECT_EQ(api.send("POST", "/api/scripts",
                     {{"Origin", "https://evil.example"}, {"Origin", "https://runbolt.example"}})
                .status,
            403);
  EXPECT_EQ(
      api.send("POST", "/api/scripts", {{"Origin", "http://localhost:8080"}}, "localhost:8080")
          .status,
      200);
}

}  // namespace
}  // namespace runbolt::middleware
