// Request text in the request log and in Recovery's report: one line per request, no control
// byte from the request, a long path cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <regex>
#include <stdexcept>
#include <string>

#include "log/log.hpp"
#include "middleware/logger.hpp"
#include "middleware/recovery.hpp"
#include "router/router.hpp"
#include "support/logcapture.hpp"

namespace runbolt::middleware {
namespace {

using Capture = testsupport::CapturedFile;

using namespace std::string_literals;

// Unlike the other file's helper, the target here is the path unchanged and version 11 is set.
// Recovery's report writes it as HTTP/1.1, which the expected dump below relies on.
router::Request request(std::string path, std::vector<router::Header> headers = {}) {
  router::Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  req.version = 11;
  req.headers = std::move(headers);
  return req;
}

// Every control byte left in text, other than the line feeds and carriage returns listed.
std::string strayControls(const std::string& text, std::string_view allowed) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A control byte here means any byte below 0x20, or DEL. Bytes 0x80 and above are never
    // counted, so valid UTF-8 may stay raw.
    if ((b < 0x20 || b == 0x7f) && allowed.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

TEST(LoggerLogSafety, RequestPathsAreEscapedAndCut) {
  struct Case {
    std::string path, logged;
  };
  // The path is 1 + (2^20 − 1) = 1048576 bytes. Cut at a 1024-byte limit, the marker reports
  // 1048576 − 1024 = 1047552 bytes left out.
  const std::string longPath = "/" + std::string((1 << 20) - 1, 'x');
  // The first case tries to start a forged log line. Escaping its newline keeps the forgery inside
  // the one real line. The bytes \xc2\x9b encode a C1 control, so both are escaped.
  const Case cases[] = {
      {"/\n2024/01/01 00:00:00 [200] GET /forged", "/\\x0a2024/01/01 00:00:00 [200] GET /forged"},
      {"/\x1b[31mred\x1b[0m", "/\\x1b[31mred\\x1b[0m"},
      {"/a\0b"s, "/a\\x00b"},
      {"/\r\x7f\xc2\x9b", "/\\x0d\\x7f\\xc2\\x9b"},
      {"/\xff\xfe", "/\\xff\\xfe"},
      {"/\xe4\xb8\xad\xe6\x96\x87", "/\xe4\xb8\xad\xe6\x96\x87"},
      {"/scripts/a b?c", "/scripts/a b?c"},
      {longPath,
       longPath.substr(0, 1024) + "...[" + std::to_string((1 << 20) - 1024) + " more bytes]"},
  };
  for (const auto& c : cases) {
    // Each case gets a new capture and a new router, so the text holds exactly one request's line.
    Capture cap;
    log::SetFd(cap.fd());
    router::Router r;
    r.use(Logger());
    // noRoute answers every path with 404, so each expected line carries [404].
    r.noRoute([](router::Context& ctx) { ctx.status(404); });
    router::Context ctx(request(c.path));
    r.serve(ctx);
    log::SetFd(STDERR_FILENO);
    const std::string text = cap.text();
    // "YYYY/MM/DD HH:MM:SS [404] GET <path> (<duration>)\n", once.
    ASSERT_GT(text.size(), 20u);
    // The first line feed must be the last byte, which means the path added no line break of its
    // own.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text.substr(0, 200);
    EXPECT_EQ(strayControls(text, "\n"), "");
    // This skips the 20-byte "YYYY/MM/DD HH:MM:SS " timestamp and its space.
    const std::string rest = text.substr(20);
    // "[404] GET " is 10 bytes and " (" is 2, so the escaped path must fill exactly the space
    // between them.
    EXPECT_EQ(rest.substr(0, 10 + c.logged.size() + 2), "[404] GET " + c.logged + " (")
        << rest.substr(0, 200);
  }
}

TEST(RecoveryLogSafety, ReportEscapesRequestTextAndFailure) {
  // With broken false the handler throws an ordinary exception. With broken true it throws EPIPE,
  // and the report then includes the request dump.
  for (bool broken : {false, true}) {
    Capture cap;
    SetRecoveryFd(cap.fd());
    router::Router r;
    r.use(Recovery());
    r.noRoute([broken](router::Context&) {
      if (broken) {
        throw boost::system::system_error(
            boost::system::error_code(EPIPE, boost::system::system_category()), "write\n\x1b[2J");
      }
      throw std::runtime_error("bad input \"\n\x1b[2J\"");
    });
    // The request mixes a CR LF in a header value that tries to inject a second request, a control
    // byte in a header name, valid UTF-8 that should stay raw, and a line break inside
    // Authorization that masking must swallow whole.
    router::Context ctx(
        request("/x\x1b[8m?token=t&q=\n", {{"X-Evil", "a\r\n\r\nGET /forged HTTP/1.1\x1b[0m"},
                                           {"X-Name\x01", "\xe4\xb8\xad\xe6\x96\x87"},
                                           {"Authorization", "Bearer \n secret"}}));
    r.serve(ctx);
    SetRecoveryFd(STDERR_FILENO);
    const std::string rep = cap.text();
    SCOPED_TRACE(rep);
    // The report's own framing: the red prefix, CR LF between request lines, the colour reset.
    EXPECT_EQ(rep.rfind("\n\n\x1b[31m", 0), 0u);
    const std::string failure =
        broken ? "write\\x0a\\x1b[2J: Broken pipe" : "bad input \"\\x0a\\x1b[2J\"";
    EXPECT_NE(rep.find(failure), std::string::npos);
    if (broken) {
      // CR LF between request lines is the report's own framing, while the CR LF inside the X-Evil
      // value comes out escaped.
      EXPECT_NE(rep.find("\nGET /x\\x1b[8m?token=*&q=\\x0a HTTP/1.1\r\n"
                         "X-Evil: a\\x0d\\x0a\\x0d\\x0aGET /forged HTTP/1.1\\x1b[0m\r\n"
                         "X-Name\\x01: \xe4\xb8\xad\xe6\x96\x87\r\n"
                         "Authorization: *\r\n\r\n\x1b[0m\n"),
                std::string::npos);
    }
    // No escape sequence or line break other than the report's own.
    std::string stripped = rep;
    // One copy of the red prefix and one copy of the colour reset are removed. After that, any ESC
    // byte or stray control left must have come from the request or failure text.
    for (std::string own : {"\n\n\x1b[31m"s, "\x1b[0m\n"s}) {
      if (auto at = stripped.find(own); at != std::string::npos) stripped.erase(at, own.size());
    }
    EXPECT_EQ(stripped.find('\x1b'), std::string::npos);
    EXPECT_EQ(strayControls(stripped, "\r\n"), "");
  }
}

}  // namespace
}  // namespace runbolt::middleware
