// Fuzzes the request parser: the input is fed in pieces whose sizes come from its first bytes,
// the way reads split a connection's stream, with small limits so the bounds are reached.
// Properties: never more fields kept than the cap, never more left unconsumed than the bound,
// a completed body within the body limit, and a chunked body equal to its chunks' data.
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "httpd/parser.hpp"

namespace runbolt::fuzz {
namespace {

namespace http = boost::beast::http;
using httpd::ParserLimits;
using httpd::RequestParser;

// The data of a chunked body read independently of the parser: each size line, then that many
// bytes and a CRLF, up to the last chunk. False when the text is not a well-formed chunked body.
bool chunkData(std::string_view in, std::string* out) {
  for (;;) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < eol; ++i) {
      const char c = in[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) break;
      if (size > (UINT64_MAX >> 4)) return false;
      size = size * 16 + static_cast<unsigned>(d);
    }
    if (i == 0) return false;
    in.remove_prefix(eol + 2);
    if (size == 0) return true;
    if (in.size() < size + 2) return false;
    out->append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

void run(std::string_view in, std::string_view pieces) {
  ParserLimits limits;
  limits.max_header_bytes = 2048;
  limits.max_body_bytes = 1024;
  limits.max_fields = 8;
  // A chunk-size line and its CRLFs, or the last one with trailers up to the header limit.
  const std::size_t bound = limits.max_header_bytes + httpd::kMaxChunkLine + 4;

  RequestParser p(limits);
  std::string pending;
  std::size_t at = 0, piece = 0;
  boost::beast::error_code ec;
  std::size_t body_start = std::string_view::npos;  // where the body begins in `in`
  for (;;) {
    const std::size_t before = at - pending.size();  // offset of pending in `in`
    const std::size_t used = p.feed(boost::asio::buffer(pending), ec);
    FUZZ_CHECK(used <= pending.size());
    pending.erase(0, used);
    FUZZ_CHECK(p.headers.size() <= limits.max_fields);
    FUZZ_CHECK(p.body.size() <= limits.max_body_bytes);
    if (p.is_header_done() && body_start == std::string_view::npos) body_start = before + used;
    if (ec == http::error::need_more) {
      FUZZ_CHECK(pending.size() <= bound);
      if (at == in.size()) return;  // cut short
      std::size_t n = 1;
      if (!pieces.empty()) n = static_cast<unsigned char>(pieces[piece++ % pieces.size()]) + 1;
      n = std::min(n, in.size() - at);
      pending.append(in.substr(at, n));
      at += n;
      continue;
    }
    if (ec) return;
    if (p.is_done()) break;
  }
  // A completed request.
  FUZZ_CHECK(p.is_header_done());
  if (p.chunked()) {
    std::string expected;
    FUZZ_CHECK(body_start != std::string_view::npos);
    FUZZ_CHECK(chunkData(in.substr(body_start), &expected));
    FUZZ_CHECK(p.body == expected);
  } else if (auto length = p.content_length()) {
    FUZZ_CHECK(p.body.size() == *length);
    FUZZ_CHECK(p.body == in.substr(body_start, p.body.size()));
  } else {
    FUZZ_CHECK(p.body.empty());
  }
  // Transfer-Encoding is served only when it ends in chunked, alone, in HTTP/1.1.
  bool te = false, cl = false;
  for (const auto& h : p.headers) {
    if (boost::beast::iequals(h.name, "transfer-encoding")) te = true;
    if (boost::beast::iequals(h.name, "content-length")) cl = true;
  }
  if (te) FUZZ_CHECK(p.chunked() && !cl && p.version == 11);
}

}  // namespace
}  // namespace runbolt::fuzz

// Input: the piece sizes up to the first NUL, then the bytes of the connection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  if (nul == std::string_view::npos) {
    runbolt::fuzz::run(all, {});
  } else {
    runbolt::fuzz::run(all.substr(nul + 1), all.substr(0, nul));
  }
  return 0;
}
