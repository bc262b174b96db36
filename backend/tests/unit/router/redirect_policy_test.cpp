// The trailing-slash redirect page is HTML: it carries the browser policy headers, and nothing
// else the router answers by itself does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/htmlpolicy.hpp"
#include "router/router.hpp"

namespace runbolt::router {
namespace {

std::vector<Header> Serve(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = req.target = std::move(path);
  Context c(std::move(req));
  r.serve(c);
  return c.response().headers;
}

TEST(RedirectPolicy, OnlyTheHTMLRedirectCarriesIt) {
  Router r;
  r.handle("GET", "/health", {[](Context& c) { c.json(200, {{"status", "ok"}}); }});
  r.handle("POST", "/api/scripts", {[](Context& c) { c.json(201, {{"id", "x"}}); }});
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> names;  // the complete header list, in order
  } cases[] = {
      {"GET",
       "/health/",
       {"Location", "Content-Type", "Content-Security-Policy", "Referrer-Policy"}},
      {"POST", "/api/scripts/", {"Location"}},  // 307 without a body
      {"GET", "/health", {"Content-Type"}},
      {"POST", "/api/scripts", {"Content-Type"}},
      {"GET", "/nope/", {"Content-Type"}},  // the plain 404
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    std::string csp, referrer;
    for (const Header& h : Serve(r, c.method, c.path)) {
      names.push_back(h.name);
      if (h.name == "Content-Security-Policy") csp = h.value;
      if (h.name == "Referrer-Policy") referrer = h.value;
    }
    EXPECT_EQ(names, c.names) << c.method << " " << c.path;
    if (!csp.empty()) {
      EXPECT_EQ(csp, kContentSecurityPolicy);
      EXPECT_EQ(referrer, kReferrerPolicy);
    }
  }
}

}  // namespace
}  // namespace runbolt::router
