/*
 * Drives a router built like the server's through requests. It covers matching, the 404 path,
 * trailing-slash redirects, Context response rules, query decoding and the path helpers. The
 * fixture's middleware and handlers count runs and tag responses, so each test can tell which
 * chain ran. send turns a target into a Request, serves it and flattens the response into an
 * Answer.
 */
#include "router/router.hpp"

#include <gtest/gtest.h>

#include "router/query.hpp"

namespace runbolt::router {
namespace {

// One response reduced to the fields the tests compare; id is always left empty by send.
struct Answer {
  int status;
  std::string body;
  std::string location;
  std::string content_type;
  std::string id;
  std::string handler;
};

// A router shaped like the server's, with handlers that record what ran.
class RouterTest : public ::testing::Test {
 protected:
  // The global middleware counts every chain that runs, and the /api group's middleware counts
  // only group routes; both must call next or the handler never runs.
  void SetUp() override {
    r.use([this](Context& c) {
      global_runs++;
      c.next();
    });
    auto api = r.group("/api", {[this](Context& c) {
                         group_runs++;
                         c.next();
                       }});
    // Each handler marks its name in X-Handler and echoes the id parameter, so a test sees both
    // which route matched and what it captured.
    auto named = [](std::string name) {
      return [name](Context& c) {
        c.setHeader("X-Handler", name);
        c.text(200, c.param("id"));
      };
    };
    api.handle("POST", "/scripts", {named("create")});
    api.handle("GET", "/scripts/:id", {named("get")});
    api.handle("DELETE", "/scripts/:id", {named("delete")});
    r.handle("GET", "/raw/:id", {named("raw")});
    r.handle("GET", "/health", {[](Context& c) { c.json(200, {{"status", "ok"}}); }});
  }

  // Splits the target at the first '?', so "/x?" still marks a query, only empty. Only the path
  // part is unescaped for routing, and the dereference assumes the test targets hold valid
  // escapes.
  Answer send(std::string method, std::string target, std::vector<Header> headers = {}) {
    Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    if (q != std::string::npos) {
      req.has_query = true;
      req.raw_query = target.substr(q + 1);
    }
    req.path = *Unescape(path, false);
    req.headers = headers;
    Context c(req);
    r.serve(c);
    const auto& res = c.response();
    // Every route, redirect and 404 must leave the response written.
    EXPECT_TRUE(res.written);
    return {res.status,
            std::string(res.body),
            std::string(c.responseHeader("Location").value_or("")),
            std::string(c.responseHeader("Content-Type").value_or("")),
            "",
            std::string(c.responseHeader("X-Handler").value_or(""))};
  }

  Router r;
  int global_runs = 0;
  int group_runs = 0;
};

TEST_F(RouterTest, MatchesRoutesAndParameters) {
  struct Case {
    std::string method, target, handler, body;
  } cases[] = {
      {"POST", "/api/scripts", "create", ""},
      {"GET", "/api/scripts/abc", "get", "abc"},
      {"DELETE", "/api/scripts/Ab3dE6gH?token=x", "delete", "Ab3dE6gH"},
      {"GET", "/raw/abc%31", "raw", "abc1"},
      {"GET", "/raw/a%20b", "raw", "a b"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.handler, c.handler) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Five requests pass the global middleware; only the three /api ones also pass the group's.
  EXPECT_EQ(global_runs, 5);
  EXPECT_EQ(group_runs, 3);
}

TEST_F(RouterTest, UnmatchedPathsTakeTheNoRoutePath) {
  // No case folding, no cleaning, no 405, HEAD and OPTIONS never routed, %2F is not a separator.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/API/scripts/abc"},
           {"GET", "/api//scripts/abc"},
           {"PUT", "/api/scripts/abc"},
           {"PATCH", "/health"},
           {"HEAD", "/health"},
           {"OPTIONS", "/health"},
           {"GET", "/raw/a%2Fb"},
           {"GET", "/raw/"},
           {"GET", "/api/scripts/a/b"},
           {"GET", "/nope"},
       }) {
    auto a = send(method, target);
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.body, "404 page not found") << target;
    EXPECT_EQ(a.content_type, "text/plain") << target;
    EXPECT_EQ(a.handler, "") << target;
  }
  // The global middleware ran once for each of the ten unmatched requests, and the group's for
  // none.
  EXPECT_EQ(global_runs, 10);  // the global chain runs for the no-route path
  EXPECT_EQ(group_runs, 0);
}

TEST_F(RouterTest, NoRouteHandlerAnswersOrSetsStatus) {
  r.noRoute([](Context& c) {
    if (c.path() == "/json") c.json(404, {{"error", "not found"}});
    // A handler that only sets a status gets no body and no Content-Type; the router adds no 404
    // text.
    if (c.path() == "/teapot") c.status(418);
  });
  auto a = send("GET", "/json");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"not found"})");
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  a = send("GET", "/teapot");
  EXPECT_EQ(a.status, 418);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.content_type, "");
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  struct Case {
    std::string method, target;
    std::vector<Header> headers;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/health/", {}, 301, "/health"},
      {"POST", "/api/scripts/", {}, 307, "/api/scripts"},
      {"DELETE", "/api/scripts/abc/?token=x", {}, 307, "/api/scripts/abc?token=x"},
      {"GET", "/raw/abc/", {}, 301, "/raw/abc"},
      {"GET", "/raw/a%20b/", {}, 301, "/raw/a%20b"},
      {"GET", "/health/?", {}, 301, "/health?"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/tools"}}, 301, "/tools/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/a/../b//c/"}}, 301, "/b/c/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/t<o>o\"ls"}}, 301, "/tools/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", ""}}, 301, "/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "tools"}}, 301, "/tools/health"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
    // GET redirects are 301 with an HTML link body; other methods get a 307 with no body. The
    // query string stays on the Location.
    if (c.method == "GET") {
      EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(a.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.content_type, "");
    }
  }
  // Redirects are answered before any middleware, so neither counter moves.
  EXPECT_EQ(global_runs, 0);  // redirects run no chain
}

TEST_F(RouterTest, RedirectBodyEscapesTheLocation) {
  auto a = send("GET", "/health/?a=1&b=<'\">");
  EXPECT_EQ(a.location, "/health?a=1&b=<'\">");
  // The Location header keeps the raw characters, while the HTML body escapes &, <, ', " and >.
  EXPECT_EQ(a.body, "<a href=\"/health?a=1&amp;b=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n");
}

// The first write fixes the status at 202; the later status(500) and text(404) leave it there, but
// the second body still appends.
TEST(ContextTest, StatusIsFinalOnceWrittenAndBodiesAppend) {
  Context c(Request{});
  c.status(201);
  EXPECT_EQ(c.status(), 201);
  c.text(202, "a");
  c.status(500);
  c.text(404, "b");
  EXPECT_EQ(c.status(), 202);
  EXPECT_EQ(c.response().body, "ab");
  // text sets a default Content-Type with a charset, unlike the router's plain "text/plain" 404.
  EXPECT_EQ(c.responseHeader("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ContextTest, TextKeepsAContentTypeSetBefore) {
  Context c(Request{});
  c.setHeader("Content-Type", "text/x-python; charset=utf-8");
  c.text(200, "%s %d %%");
  // Header lookup ignores case, and the body is written as given, with no format expansion.
  EXPECT_EQ(c.responseHeader("content-type"), "text/x-python; charset=utf-8");
  EXPECT_EQ(c.response().body, "%s %d %%");
  // Setting a header to an empty value removes it.
  c.setHeader("Content-Type", "");
  EXPECT_FALSE(c.responseHeader("Content-Type"));
}

TEST(ContextTest, AbortStopsTheChain) {
  Router r;
  std::vector<std::string> ran;
  r.handle("GET", "/x",
           {[&](Context& c) {
              ran.push_back("a");
              // abortWithJSON writes the answer and keeps the next handler in the chain from
              // running.
              c.abortWithJSON(429, {{"error", "rate limit exceeded"}});
            },
            [&](Context&) { ran.push_back("b"); }});
  Request req;
  req.method = "GET";
  req.path = "/x";
  Context c(req);
  r.serve(c);
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  EXPECT_EQ(c.status(), 429);
  EXPECT_EQ(c.response().body, R"({"error":"rate limit exceeded"})");
}

TEST(QueryTest, FirstValueDecodedAndBadPairsSkipped) {
  auto q = [](std::string raw, std::string key) {
    Request req;
    req.raw_query = raw;
    Context c(req);
    return c.query(key);
  };
  EXPECT_EQ(q("token=a&token=b", "token"), "a");
  EXPECT_EQ(q("token=%2Dx+y", "token"), "-x y");
  // A pair with a bad escape is skipped and the search goes on, so the later valid value wins; a
  // pair holding ';' is skipped the same way.
  EXPECT_EQ(q("token=%zz&token=ok", "token"), "ok");
  EXPECT_EQ(q("token=a;b&token=c", "token"), "c");
  // A key with no '=' or an empty value both give "".
  EXPECT_EQ(q("token", "token"), "");
  EXPECT_EQ(q("token=", "token"), "");
  EXPECT_EQ(q("x=1", "token"), "");
  // Keys are decoded before comparing, so an escaped name still matches.
  EXPECT_EQ(q("%74oken=t", "token"), "t");
}

TEST(PathTest, CleanAndEscape) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  // An empty path cleans to "."; a rooted path cannot climb above "/", while a relative one keeps
  // a leading "..".
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  // Space, '?', '#' and '%' are escaped; the unreserved and sub-delimiter characters on the next
  // line pass through.
  EXPECT_EQ(EscapePath("/raw/a b?#%"), "/raw/a%20b%3F%23%25");
  EXPECT_EQ(EscapePath("/a-b_c.d~e$&+,:;=@"), "/a-b_c.d~e$&+,:;=@");
  // A truncated escape yields no value; with false, '+' stays a plus rather than a space.
  EXPECT_FALSE(Unescape("%4", false));
  EXPECT_EQ(*Unescape("a+b%41", false), "a+bA");
}

}  // namespace
}  // namespace runbolt::router
