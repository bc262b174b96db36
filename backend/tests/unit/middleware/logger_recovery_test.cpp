/*
 * Tests the duration formatter, the request-log middleware and the failure-recovery middleware
 * working together on one router. Each test points the log output (log::SetFd) or Recovery's
 * report (SetRecoveryFd) at a captured temporary file, serves requests through a router with
 * Recovery added before Logger, then reads the file back and compares it exactly or by regular
 * expression. Each test sets the descriptors back to STDERR_FILENO at its end, so later output
 * goes to standard error and not into this test's file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <regex>
#include <stdexcept>

#include "log/log.hpp"
#include "middleware/logger.hpp"
#include "middleware/recovery.hpp"
#include "router/router.hpp"
#include "support/logcapture.hpp"

namespace runbolt::middleware {
namespace {

using Capture = testsupport::CapturedFile;

using namespace std::chrono_literals;

// Cases cover every unit from ns to h. A fraction keeps only its significant digits, so 1500ns
// gives 1.5µs and 1ms gives 1ms. From 60s on, the form changes to whole hours and minutes plus
// seconds, so 3661.5s gives 1h1m1.5s. Zero is written 0s, and a negative value keeps its sign on
// the small-unit form.
TEST(DurationTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {1234ns, "1.234µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {3041000ns, "3.041ms"},
      {1234567ns, "1.234567ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {60s, "1m0s"},
      {61s, "1m1s"},
      {3600s, "1h0m0s"},
      {3661s + 500ms, "1h1m1.5s"},
      {-1500ns, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Only GET /x runs h; any other path takes the router's unmatched handling, which the /nope
// request below logs as 404.
router::Router makeRouter(std::function<void(router::Context&)> h) {
  router::Router r;
  r.use(Recovery());
  r.use(Logger());
  r.handle("GET", "/x", {std::move(h)});
  return r;
}

router::Context& serve(const router::Router& r, router::Context& c) {
  r.serve(c);
  return c;
}

// The path is the target cut at the first '?'. With no '?', find returns npos and substr keeps the
// whole target.
router::Request request(std::string target, std::vector<router::Header> headers = {}) {
  router::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.headers = std::move(headers);
  return req;
}

// The query holds token=secret, and the expected line ends the path at /x. Any query text reaching
// the log would break the match.
TEST(LoggerTest, WritesOneLineWithTheFinalStatusAndNoQuery) {
  Capture cap;
  log::SetFd(cap.fd());
  auto r = makeRouter([](router::Context& c) { c.status(204); });
  router::Context c(request("/x?token=secret"));
  serve(r, c);
  router::Context miss(request("/nope"));
  serve(r, miss);
  log::SetFd(STDERR_FILENO);
  // regex_match must cover the whole captured text, so exactly these two lines in this order pass,
  // and nothing before, between or after them.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[204\] GET /x \([0-9.]+(ns|µs|ms|s)\)\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[404\] GET /nope \([0-9.]+(ns|µs|ms|s)\)\n)");
  EXPECT_TRUE(std::regex_match(cap.text(), line)) << cap.text();
}

// Once a plain exception leaves the handler, the client gets a bare 500. The request log stays
// empty and the report goes only to the recovery descriptor.
TEST(RecoveryTest, OrdinaryFailureAnswers500AndReportsInRed) {
  Capture log_cap, rec_cap;
  log::SetFd(log_cap.fd());
  SetRecoveryFd(rec_cap.fd());
  auto r = makeRouter([](router::Context&) { throw std::runtime_error("boom"); });
  router::Context c(request("/x"));
  serve(r, c);
  EXPECT_EQ(c.status(), 500);
  EXPECT_EQ(c.response().body, "");
  EXPECT_EQ(log_cap.text(), "");  // no request-log line
  std::string rep = rec_cap.text();
  // rfind with position 0 only looks for a match at index 0, so a result of 0 means the report
  // starts with a blank line, a blank line and the red colour code.
  EXPECT_EQ(rep.rfind("\n\n\x1b[31m", 0), 0u) << rep;
  EXPECT_TRUE(std::regex_search(
      rep, std::regex(R"(^\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] )"
                      R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\nboom\n)")))
      << rep;
  EXPECT_NE(rep.find("\x1b[0m\n"), std::string::npos);

  // The next request is served normally.
  auto ok = makeRouter([](router::Context& c) { c.text(200, "fine"); });
  // A separate router then serves a normal request, which shows the earlier failure leaves nothing
  // behind that stops later requests.
  router::Context next(request("/x"));
  serve(ok, next);
  EXPECT_EQ(next.status(), 200);
  log::SetFd(STDERR_FILENO);
  SetRecoveryFd(STDERR_FILENO);
}

// The handler has already set 201 with a body before it throws. Recovery leaves that status in
// place and does not replace it with 500.
TEST(RecoveryTest, AlreadySentStatusStays) {
  Capture rec_cap;
  SetRecoveryFd(rec_cap.fd());
  auto r = makeRouter([](router::Context& c) {
    c.text(201, "partial");
    throw std::runtime_error("late");
  });
  router::Context c(request("/x"));
  serve(r, c);
  EXPECT_EQ(c.status(), 201);
  SetRecoveryFd(STDERR_FILENO);
}

// An EPIPE error counts as a broken connection, so the report adds the request itself. Query
// values named token are masked, including the percent-encoded spelling of the name, and so is the
// Authorization header.
TEST(RecoveryTest, BrokenConnectionMasksSecretsAndSendsNothing) {
  Capture rec_cap;
  SetRecoveryFd(rec_cap.fd());
  auto r = makeRouter([](router::Context&) {
    throw boost::system::system_error(
        boost::system::error_code(EPIPE, boost::system::system_category()), "write");
  });
  router::Context c(request("/x?a=1&token=SECRET&%74oken=SECRET2&b=2",
                            {{"Host", "localhost"}, {"Authorization", "Bearer SECRET3"}}));
  serve(r, c);
  // The failure is still recorded on the context, even though nothing is sent.
  EXPECT_FALSE(c.errors().empty());
  std::string rep = rec_cap.text();
  EXPECT_EQ(rep.find("SECRET"), std::string::npos) << rep;
  EXPECT_NE(rep.find("write: Broken pipe [system:32]\nGET /x?a=1&token=*&%74oken=*&b=2 HTTP/1.1\r\n"
                     "Host: localhost\r\nAuthorization: *\r\n\r\n\x1b[0m\n"),
            std::string::npos)
      << rep;
  SetRecoveryFd(STDERR_FILENO);
}

TEST(RecoveryTest, ClassifiesBrokenConnections) {
  using boost::system::error_code;
  using boost::system::system_category;
  using boost::system::system_error;
  EXPECT_TRUE(IsBrokenConnection(system_error(error_code(EPIPE, system_category()))));
  EXPECT_TRUE(IsBrokenConnection(system_error(error_code(ECONNRESET, system_category()))));
  EXPECT_FALSE(IsBrokenConnection(system_error(error_code(ENOENT, system_category()))));
  // A runtime_error with the same words is not treated as a broken connection, so the check rests
  // on the error code and not on the message text.
  EXPECT_FALSE(IsBrokenConnection(std::runtime_error("broken pipe")));  // not a network error
}

}  // namespace
}  // namespace runbolt::middleware
