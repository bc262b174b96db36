#pragma once
// The request parser: bytes in, one request out, with every byte it keeps or waits for counted
// against a limit. It owns the framing rules (which Transfer-Encoding and Content-Length
// combinations are served), the header field cap, the bounds on chunk-size lines, chunk
// extensions and trailers, and the status each parse error is refused with. It holds no socket:
// the connection's reader gives it the unconsumed bytes of its read buffer and drops what it
// consumed. One parser serves one request on one thread; it is not shared.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/context.hpp"

namespace runbolt::httpd {

struct ParserLimits {
  std::size_t max_header_bytes = 1 << 20;  // request line, fields and trailers: more gets 431
  std::size_t max_body_bytes = 1 << 20;    // more body gets 413
  std::size_t max_fields = 100;            // header and trailer fields: more gets 431
};

// A chunk-size line with its extensions may be this long, without its CRLF.
inline constexpr std::size_t kMaxChunkLine = 4096;
// The framing of a chunked body (size lines, extensions, trailers) may take this much; beyond it,
// no more than the body bytes received so far.
inline constexpr std::size_t kFreeFramingBytes = 16 * 1024;
// What one read may add to the read buffer.
inline constexpr std::size_t kReadSize = 64 * 1024;

// The most a connection's read buffer ever holds: whatever the parser waits for is below
// max_header_bytes + kMaxChunkLine, and one read comes on top.
std::size_t ReadBufferLimit(const ParserLimits& limits);

enum class ParseError {
  too_many_fields = 1,  // 431
  chunk_line_too_long,  // 400
  framing_too_large,    // 400: framing bytes beyond kFreeFramingBytes exceed the body
  bad_framing,          // 400: Transfer-Encoding not ending in chunked, with Content-Length or
                        //      in an HTTP/1.0 request
  unknown_coding,       // 501: a transfer coding other than chunked
};
const boost::system::error_category& ParseErrorCategory();
boost::system::error_code make_error_code(ParseError e);

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const ParserLimits& limits);

  // Parses what it can of `in` and returns the bytes consumed; the caller drops those and calls
  // again with the rest and what arrived since. Stops once the header is complete (ec clear,
  // is_header_done()), and again once the request is (is_done()). http::error::need_more: all
  // of `in` that could be used was, and the rest is within the bounds, so read more.
  std::size_t feed(boost::asio::const_buffer in, boost::beast::error_code& ec);

  // The request as received so far. Trailer fields are counted but not kept.
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<router::Header> headers;
  std::string body;

  std::size_t fieldCount() const { return fields_; }
  std::size_t framingBytes() const { return framing_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_str,
                       boost::beast::string_view target_str, int ver,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Checks the chunk framing at the front of `rest` (what has not been consumed yet). True: wait
  // for more bytes before parsing on.
  bool checkChunkFraming(std::string_view rest, boost::beast::error_code& ec) const;

  ParserLimits limits_;
  std::size_t fields_ = 0;        // header and trailer fields seen
  std::size_t head_bytes_ = 0;    // bytes of the request line and header block consumed
  std::size_t framing_ = 0;       // bytes of a chunked body consumed that were not body
  std::size_t chunks_ = 0;        // chunks with data parsed
  std::uint64_t chunk_left_ = 0;  // data of the current chunk still to come
  bool content_length_ = false;
  std::string transfer_encoding_;  // the Transfer-Encoding fields joined into one list
  bool has_transfer_encoding_ = false;
};

// The status a failed read is refused with, or none when the connection is just closed (the
// client went away or sent nothing, or cut a body short).
std::optional<boost::beast::http::status> RefusalStatus(const boost::beast::error_code& ec,
                                                        const RequestParser& parser);

// Moves the parsed request line and header into req and checks them before routing: exactly one
// valid Host (HTTP/1.0 too), and a target in origin, absolute or asterisk form whose path
// decodes. False: refuse with 400.
bool BuildRequest(RequestParser& parser, const std::string& peer, router::Request* req);

}  // namespace runbolt::httpd

namespace boost::system {
template <>
struct is_error_code_enum<runbolt::httpd::ParseError> : std::true_type {};
}  // namespace boost::system
