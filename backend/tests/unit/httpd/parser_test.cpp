// The request parser fed with bytes: framing, the field cap, and the bounds on what it leaves
// buffered while it waits for a chunk-size line, a trailer section or a header block.
#include "httpd/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <string>

namespace runbolt::httpd {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

struct Outcome {
  error_code ec;                // clear when the request completed
  std::string body;             // the body parsed
  std::size_t headers = 0;      // header fields kept
  std::size_t fields = 0;       // header and trailer fields counted
  std::size_t max_pending = 0;  // the most left unconsumed after a feed that wanted more
  std::size_t sent = 0;         // bytes offered when the parser stopped
  std::optional<http::status> refusal;
  bool header_done = false;
};

// Feeds the parser as the connection's reader does: what arrives is appended to the unconsumed
// rest, the parser takes what it can, and reading goes on while it wants more. `next` gives the
// next piece of the wire ("" once there is no more).
Outcome feedPieces(const std::function<std::string()>& next, const ParserLimits& limits = {}) {
  RequestParser p(limits);
  Outcome out;
  std::string pending;
  for (;;) {
    error_code ec;
    std::size_t used = p.feed(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    out.header_done = p.is_header_done();
    if (ec == http::error::need_more) {
      out.max_pending = std::max(out.max_pending, pending.size());
      std::string piece = next();
      if (piece.empty()) {
        out.ec = http::error::partial_message;
        break;
      }
      out.sent += piece.size();
      pending += piece;
      continue;
    }
    if (ec || p.is_done()) {
      out.ec = ec;
      break;
    }
  }
  out.body = p.body;
  out.headers = p.headers.size();
  out.fields = p.fieldCount();
  out.refusal = RefusalStatus(out.ec, p);
  return out;
}

// The whole wire in pieces of `piece` bytes.
Outcome feedWire(const std::string& wire, std::size_t piece, const ParserLimits& limits = {}) {
  std::size_t at = 0;
  return feedPieces(
      [&] {
        std::string s = wire.substr(at, piece);
        at += s.size();
        return s;
      },
      limits);
}

// A head followed by `unit` repeated without end, in 64 KiB pieces, up to `cap` bytes.
Outcome feedEndless(const std::string& head, const std::string& unit,
                    std::size_t cap = std::size_t{16} << 20) {
  std::string block;
  while (block.size() < 65536) block += unit;
  bool first = true;
  std::size_t sent = 0;
  return feedPieces([&]() -> std::string {
    if (sent >= cap) return "";
    sent += first ? head.size() : block.size();
    if (first) {
      first = false;
      return head;
    }
    return block;
  });
}

std::string manyFields(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s;
}

constexpr const char* kChunkedPost =
    "POST /api/scripts HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each request in pieces of 1, 3 and 7 bytes and whole: the outcome may not depend on where
// the reads split it.
TEST(RequestParserTest, FramingTable) {
  const std::string post = "POST /e HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string name;
    std::string wire;
    unsigned status;  // the refusal, or 0: the request completes
    std::string body;
  } cases[] = {
      {"get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
      {"content length", post + "Content-Length: 5\r\n\r\nhello", 0, "hello"},
      {"chunked with extension and trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=\"1\"\r\n world\r\n"
              "0\r\nX-Sum: 1\r\n\r\n",
       0, "hello world"},
      {"chunked named in any case, empty list elements",
       post + "Transfer-Encoding: , CHUNKED\r\n\r\n1\r\nx\r\n0\r\n\r\n", 0, "x"},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, ""},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n", 400, ""},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400, ""},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n", 400, ""},
      {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"gzip and chunked in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"chunked with content length after",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400, ""},
      {"content length with chunked after",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"identity with content length",
       post + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
      {"chunked in HTTP/1.0",
       "POST /e HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"conflicting lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, ""},
      {"content length over the body limit", post + "Content-Length: 1048577\r\n\r\n", 413, ""},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"chunk data without its CRLF",
       post + "Transfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", 400, ""},
      {"content length in a trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 1\r\n\r\n", 400, ""},
      {"fields at the cap", "GET / HTTP/1.1\r\nHost: a\r\n" + manyFields(99) + "\r\n", 0, ""},
      {"one field over the cap", "GET / HTTP/1.1\r\nHost: a\r\n" + manyFields(100) + "\r\n", 431,
       ""},
      {"trailer fields count against the cap",
       post + manyFields(97) + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + manyFields(2) + "\r\n",
       431, ""},
      {"extension line at its limit",
       post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine - 2, 'e') +
           "\r\nx\r\n0\r\n\r\n",
       0, "x"},
      {"extension line over its limit",
       post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine - 1, 'e') +
           "\r\nx\r\n0\r\n\r\n",
       400, ""},
      {"size line at its limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(kMaxChunkLine - 1, '0') +
           "1\r\nx\r\n0\r\n\r\n",
       0, "x"},
      {"size line over its limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(kMaxChunkLine, '0') +
           "1\r\nx\r\n0\r\n\r\n",
       400, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.wire.size()}) {
      Outcome o = feedWire(c.wire, piece);
      if (c.status == 0) {
        EXPECT_FALSE(o.ec) << c.name << " piece " << piece << ": " << o.ec.message();
        EXPECT_EQ(o.body, c.body) << c.name << " piece " << piece;
      } else {
        ASSERT_TRUE(o.refusal.has_value())
            << c.name << " piece " << piece << ": " << o.ec.message();
        EXPECT_EQ(static_cast<unsigned>(*o.refusal), c.status)
            << c.name << " piece " << piece << ": " << o.ec.message();
      }
      EXPECT_LE(o.headers, ParserLimits{}.max_fields) << c.name;
    }
  }
}

// A mebibyte of tiny fields with its end: refused at the cap, no more than the cap kept.
TEST(RequestParserTest, FieldsBeyondTheCapAreNotKept) {
  std::string wire = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n";
  while (wire.size() < 1000000) wire += "a:\r\n";
  Outcome o = feedWire(wire + "\r\n", 65536);
  EXPECT_EQ(o.ec, ParseError::too_many_fields) << o.ec.message();
  EXPECT_EQ(o.refusal, http::status::request_header_fields_too_large);
  EXPECT_EQ(o.headers, ParserLimits{}.max_fields);
  EXPECT_FALSE(o.header_done);
}

TEST(RequestParserTest, TrailersAreCountedButNotKept) {
  Outcome o =
      feedWire(std::string(kChunkedPost) + "1\r\nx\r\n0\r\nHost: evil\r\nX-T: 1\r\n\r\n", 5);
  ASSERT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.headers, 2u);
  EXPECT_EQ(o.fields, 4u);
}

// Each attack is streamed for up to 16 MiB; the parser must stop it early, and never leave more
// unconsumed than its bound for that part of the request.
TEST(RequestParserTest, EndlessStreamsStopAtTheirBound) {
  const std::size_t kHeader = ParserLimits{}.max_header_bytes;
  struct Case {
    std::string name;
    std::string head;
    std::string unit;
    unsigned status;
    std::size_t pending_bound;  // the most the parser may leave waiting
    std::size_t stop_by;        // bytes sent by the time it must have stopped
  } cases[] = {
      {"chunk extension", std::string(kChunkedPost) + "1", ";a", 400, kMaxChunkLine + 2,
       kMaxChunkLine + 200000},
      {"chunk extension after a chunk", std::string(kChunkedPost) + "1\r\nx\r\n1", ";a=b", 400,
       kMaxChunkLine + 2, kMaxChunkLine + 200000},
      {"chunk-size digits", std::string(kChunkedPost), "0", 400, kMaxChunkLine + 2,
       kMaxChunkLine + 200000},
      {"trailer fields", std::string(kChunkedPost) + "0\r\n", "a: b\r\n", 431, kHeader + 3,
       kHeader + 200000},
      {"one trailer field", std::string(kChunkedPost) + "1\r\nx\r\n0\r\nX: ", "y", 431, kHeader + 5,
       kHeader + 200000},
      {"tiny header fields", "GET / HTTP/1.1\r\nHost: a\r\n", "a:\r\n", 431, kHeader,
       kHeader + 200000},
      {"one header field", "GET / HTTP/1.1\r\nHost: a\r\nX: ", "y", 431, kHeader, kHeader + 200000},
      {"empty extensions on one-byte chunks", std::string(kChunkedPost), "1;\r\nx\r\n", 400,
       kMaxChunkLine + 2, 200000},
      {"padded size lines", std::string(kChunkedPost),
       std::string(kMaxChunkLine - 1, '0') + "1\r\nx\r\n", 400, kMaxChunkLine + 2, 200000},
  };
  for (const auto& c : cases) {
    Outcome o = feedEndless(c.head, c.unit);
    ASSERT_TRUE(o.refusal.has_value()) << c.name << ": " << o.ec.message();
    EXPECT_EQ(static_cast<unsigned>(*o.refusal), c.status) << c.name << ": " << o.ec.message();
    EXPECT_LE(o.max_pending, c.pending_bound) << c.name;
    EXPECT_LE(o.sent, c.stop_by) << c.name;
    EXPECT_LE(o.headers, ParserLimits{}.max_fields) << c.name;
    EXPECT_LE(o.max_pending + kReadSize, ReadBufferLimit({})) << c.name;
  }
}

// A long body of ordinary chunks is not framing abuse, and neither is a header block up to the
// header limit. Trailers are framing: a few KiB pass; more than the body once past the free
// allowance is refused, and beyond the header limit they are refused as header bytes.
TEST(RequestParserTest, LargeButHonestRequestsPass) {
  std::string wire = kChunkedPost;
  std::string body;
  for (int i = 0; i < 200; ++i) {
    std::string data(5000, static_cast<char>('a' + i % 26));
    wire += "1388;name=value\r\n" + data + "\r\n";
    body += data;
  }
  wire += "0\r\nX-Checksum: 1\r\n\r\n";
  Outcome o = feedWire(wire, 65536);
  ASSERT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.body, body);

  const std::string big(900000, 'x');
  o = feedWire("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 65536);
  EXPECT_FALSE(o.ec) << o.ec.message();

  const std::string trailer = std::string(kChunkedPost) + "1\r\nx\r\n0\r\nX-Big: ";
  o = feedWire(trailer + std::string(8000, 't') + "\r\n\r\n", 65536);
  EXPECT_FALSE(o.ec) << o.ec.message();
  o = feedWire(trailer + big + "\r\n\r\n", 65536);
  EXPECT_EQ(o.ec, ParseError::framing_too_large) << o.ec.message();
  o = feedWire(trailer + big + big + "\r\n\r\n", 65536);
  EXPECT_EQ(o.ec, http::error::header_limit) << o.ec.message();
}

// The header limit holds for the whole block, however the reads split it: Beast alone checks
// only what one call is given.
TEST(RequestParserTest, HeaderLimitCoversTheWholeBlock) {
  ParserLimits limits;
  limits.max_header_bytes = 1000;
  for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{999}}) {
    std::string fields = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(960, 'y') + "\r\n";
    Outcome o = feedWire(fields + "\r\n", piece, limits);
    EXPECT_FALSE(o.ec) << piece << ": " << o.ec.message();
    fields += "Y: " + std::string(30, 'z') + "\r\n";
    o = feedWire(fields + "\r\n", piece, limits);
    EXPECT_EQ(o.ec, http::error::header_limit) << piece << ": " << o.ec.message();
  }
}

TEST(RequestParserTest, ChunkedBodyOverTheLimitIs413) {
  std::string wire = kChunkedPost;
  for (int i = 0; i < 17; ++i) wire += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  Outcome o = feedWire(wire + "0\r\n\r\n", 65536);
  ASSERT_TRUE(o.refusal.has_value());
  EXPECT_EQ(*o.refusal, http::status::payload_too_large);
  EXPECT_LE(o.body.size(), ParserLimits{}.max_body_bytes);
}

TEST(RequestParserTest, RefusalForEachEnding) {
  // A header cut short is answered, a body cut short is not; nothing at all is not.
  EXPECT_EQ(feedWire("GET / HTTP/1.1\r\nHo", 4).refusal, http::status::bad_request);
  EXPECT_EQ(feedWire(std::string(kChunkedPost) + "5\r\nab", 4).refusal, std::nullopt);
  EXPECT_EQ(feedWire("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nab", 4).refusal,
            std::nullopt);
  RequestParser fresh({});
  EXPECT_EQ(RefusalStatus(http::error::end_of_stream, fresh), std::nullopt);
  EXPECT_EQ(RefusalStatus(boost::asio::error::connection_reset, fresh), std::nullopt);
  EXPECT_EQ(RefusalStatus(boost::asio::error::operation_aborted, fresh), std::nullopt);
  EXPECT_EQ(RefusalStatus(http::error::buffer_overflow, fresh),
            http::status::request_header_fields_too_large);
}

TEST(BuildRequestTest, HostAndTarget) {
  struct Case {
    std::string wire;
    bool ok;
    std::string host, path;
  } cases[] = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: h:8080\r\n\r\n", true, "h:8080", "/a b"},
      {"GET /a HTTP/1.0\r\nHost: h\r\n\r\n", true, "h", "/a"},
      {"GET http://other/p?q HTTP/1.1\r\nHost: h\r\n\r\n", true, "h", "/p"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", true, "h", "*"},
      {"GET /a HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.0\r\n\r\n", false, "", ""},
      {"POST /api/scripts HTTP/1.0\r\nContent-Length: 2\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.0\r\nHost: \r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nHost: h;id\r\n\r\n", false, "", ""},
      {"GET a HTTP/1.1\r\nHost: h\r\n\r\n", false, "", ""},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", false, "", ""},
  };
  for (const auto& c : cases) {
    RequestParser p({});
    error_code ec;
    p.feed(boost::asio::buffer(c.wire), ec);
    ASSERT_FALSE(ec) << c.wire << ec.message();
    ASSERT_TRUE(p.is_header_done()) << c.wire;
    router::Request req;
    EXPECT_EQ(BuildRequest(p, "1.2.3.4:5", &req), c.ok) << c.wire;
    if (!c.ok) continue;
    EXPECT_EQ(req.host, c.host) << c.wire;
    EXPECT_EQ(req.path, c.path) << c.wire;
    EXPECT_EQ(req.peer, "1.2.3.4:5");
  }
}

}  // namespace
}  // namespace runbolt::httpd
