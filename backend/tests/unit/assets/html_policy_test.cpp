// The browser policy headers: on every answer about an HTML file, on no other answer.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "router/htmlpolicy.hpp"

namespace runbolt::assets {
namespace {

using testing_::Answer;
using testing_::Do;
using testing_::MakeRouter;

// The exact policy text is written out here, so a change to router::kContentSecurityPolicy fails
// ValuesAreTheOnesDocumented.
constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// The fixture tree with a second page, and an HTML file whose name says nothing of its type.
const File kFiles[] = {
    {"dist/index.html", "<!doctype html><html><body>index</body></html>\n"},
    {"dist/help/page.html", "<p>help</p>\n"},
    {"dist/sniffed", "<!DOCTYPE HTML><html><body>x</body></html>"},
    {"dist/assets/app.js", "console.log('x')\n"},
    {"dist/assets/app.css", "body{}\n"},
    {"dist/robots.txt", "User-agent: *\n"},
    {"dist/data.json", "{}"},
};

// Both policy headers must come together or not at all. When present, their exact values are
// checked. The result lets callers assert on presence.
bool HasPolicy(const Answer& a) {
  const bool csp = a.header("Content-Security-Policy").has_value();
  EXPECT_EQ(csp, a.header("Referrer-Policy").has_value());
  if (csp) {
    EXPECT_EQ(a.header("Content-Security-Policy"), kCSP);
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  }
  return csp;
}

TEST(HtmlPolicy, ValuesAreTheOnesDocumented) {
  EXPECT_EQ(router::kContentSecurityPolicy, kCSP);
  EXPECT_EQ(router::kReferrerPolicy, "no-referrer");
}

// The policy must appear on every answer about an HTML page. That includes the index served for a
// client route, even to POST, the file whose name gives no type, partial and multipart answers,
// and 304, 412 and 416 answers.
TEST(HtmlPolicy, EveryAnswerAboutAnHTMLFile) {
  router::Router r = MakeRouter(kFiles);
  struct Case {
    const char* method;
    const char* target;
    std::vector<router::Header> headers;
    int status;
  } cases[] = {
      {"GET", "/", {}, 200},
      {"HEAD", "/", {}, 200},
      {"GET", "/s/abc123", {}, 200},  // client route: the index page
      {"POST", "/s/abc123", {}, 200},
      {"GET", "/help/page.html", {}, 200},
      {"GET", "/sniffed", {}, 200},
      {"GET", "/", {{"Range", "bytes=0-9"}}, 206},
      {"GET", "/", {{"Range", "bytes=0-1,3-4"}}, 206},  // multipart of an HTML file
      {"GET", "/", {{"If-None-Match", "*"}}, 304},
      {"GET", "/", {{"If-Match", R"("x")"}}, 412},
      {"GET", "/", {{"Range", "bytes=x"}}, 416},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    Answer a = Do(r, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_TRUE(HasPolicy(a)) << what;
  }
}

// Each case lists every header the answer may have, in order. Assets get only Accept-Ranges and
// Content-Type, the other routes only Content-Type, and redirects only Location.
TEST(HtmlPolicy, NoOtherAnswerChanges) {
  router::Router r = MakeRouter(kFiles);
  struct Case {
    const char* target;
    int status;
    std::vector<std::string> headers;  // the complete list, in order
  } cases[] = {
      {"/assets/app.js", 200, {"Accept-Ranges", "Content-Type"}},
      {"/assets/app.css", 200, {"Accept-Ranges", "Content-Type"}},
      {"/robots.txt", 200, {"Accept-Ranges", "Content-Type"}},
      {"/data.json", 200, {"Accept-Ranges", "Content-Type"}},
      {"/api/nope", 404, {"Content-Type"}},
      {"/raw/abc", 200, {"Content-Type"}},
      {"/api/scripts/abc", 200, {"Content-Type"}},
      {"/health", 200, {"Content-Type"}},
      {"/help", 301, {"Location"}},  // folder: a redirect without body
      {"/index.html", 301, {"Location"}},
  };
  for (const Case& c : cases) {
    Answer a = Do(r, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    std::vector<std::string> names;
    // Collecting names in order makes an added header, such as either policy header, or a
    // reordering fail the comparison.
    for (const auto& h : a.headers) names.push_back(h.name);
    EXPECT_EQ(names, c.headers) << c.target;
  }
}

}  // namespace
}  // namespace runbolt::assets
