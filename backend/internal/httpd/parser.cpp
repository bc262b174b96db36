#include "httpd/parser.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "ascii/ascii.hpp"
#include "httpd/server.hpp"
#include "router/query.hpp"

namespace runbolt::httpd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

class ParseErrorCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "runbolt.httpd.parse"; }
  std::string message(int ev) const override {
    switch (static_cast<ParseError>(ev)) {
      case ParseError::too_many_fields:
        return "too many header fields";
      case ParseError::chunk_line_too_long:
        return "chunk-size line too long";
      case ParseError::framing_too_large:
        return "chunk framing larger than the body";
      case ParseError::bad_framing:
        return "bad message framing";
      case ParseError::unknown_coding:
        return "unknown transfer coding";
    }
    return "parse error";
  }
};

}  // namespace

const boost::system::error_category& ParseErrorCategory() {
  static const ParseErrorCategoryImpl category;
  return category;
}

boost::system::error_code make_error_code(ParseError e) {
  return {static_cast<int>(e), ParseErrorCategory()};
}

std::size_t ReadBufferLimit(const ParserLimits& limits) {
  return limits.max_header_bytes + kMaxChunkLine + kReadSize;
}

RequestParser::RequestParser(const ParserLimits& limits) : limits_(limits) {
  body_limit(limits_.max_body_bytes);
}

void RequestParser::on_request_impl(http::verb, beast::string_view method_str,
                                    beast::string_view target_str, int ver, beast::error_code&) {
  method = std::string(method_str);
  target = std::string(target_str);
  version = static_cast<unsigned>(ver);
}

// Beast's own message container caps a single field value at 64 KiB; header blocks here may be
// up to the header limit in any shape, so the fields go into our own list.
void RequestParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  if (++fields_ > limits_.max_fields) {
    ec = ParseError::too_many_fields;
    return;
  }
  if (is_header_done()) return;  // a trailer: counted, never merged into the header
  if (f == http::field::content_length) content_length_ = true;
  if (f == http::field::transfer_encoding) {
    if (has_transfer_encoding_) transfer_encoding_.push_back(',');
    transfer_encoding_.append(value.data(), value.size());
    has_transfer_encoding_ = true;
  }
  headers.push_back({std::string(name), std::string(value)});
}

// The framing rules of RFC 9112 section 6.3 that Beast leaves open. Beast refuses a second
// Transfer-Encoding after chunked and Content-Length after chunked or chunked after
// Content-Length, but reads "Transfer-Encoding: gzip" (or identity) as a message without body
// and takes Content-Length after it: the bytes that follow would be read as the next request.
void RequestParser::on_header_impl(beast::error_code& ec) {
  if (!has_transfer_encoding_) return;
  if (version < 11 || content_length_) {
    ec = ParseError::bad_framing;
    return;
  }
  // The coding list split by hand: Beast's token_list stops silently at a malformed element,
  // and any element that is not exactly "chunked" must be seen here.
  std::size_t chunked = 0;
  bool other = false;
  bool last_chunked = false;
  std::string_view list = transfer_encoding_;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    item = ascii::Trim(item, ascii::kOws.substr(0, item.find(';')));
    if (item.empty() && comma != std::string_view::npos) continue;  // empty list elements
    last_chunked = beast::iequals(item, "chunked");
    if (last_chunked) {
      ++chunked;
    } else {
      other = true;
    }
  }
  if (!last_chunked || chunked > 1) {
    ec = ParseError::bad_framing;
  } else if (other) {
    ec = ParseError::unknown_coding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  if (length) body.reserve(static_cast<std::size_t>(*length));  // within the body limit
}

std::size_t RequestParser::on_body_impl(beast::string_view s, beast::error_code&) {
  body.append(s.data(), s.size());
  return s.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view,
                                         beast::error_code&) {
  if (size == 0) return;  // the last chunk
  ++chunks_;
  chunk_left_ = size;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view s,
                                              beast::error_code&) {
  body.append(s.data(), s.size());
  chunk_left_ -= s.size();
  return s.size();
}

bool RequestParser::checkChunkFraming(std::string_view rest, beast::error_code& ec) const {
  // After a chunk's data comes its CRLF, then the next chunk-size line.
  if (chunks_ > 0) {
    if (rest.size() < 2) return false;
    rest.remove_prefix(2);
  }
  const auto eol = rest.find("\r\n");
  std::size_t line = eol;
  if (eol == std::string_view::npos) line = rest.size() - (rest.ends_with('\r') ? 1 : 0);
  if (line > kMaxChunkLine) {
    ec = ParseError::chunk_line_too_long;
    return false;
  }
  if (eol == std::string_view::npos) return false;
  std::size_t digits = 0;
  while (digits < line && ascii::IsHexDigit(rest[digits])) ++digits;
  const bool last = digits > 0 && rest.find_first_not_of('0') >= digits;
  if (!last) return false;
  // The last chunk: the trailer section up to its blank line counts against the header limit.
  const auto eom = rest.find("\r\n\r\n", eol);
  const std::size_t trailers = (eom == std::string_view::npos ? rest.size() : eom + 4) - (eol + 2);
  if (head_bytes_ + trailers > limits_.max_header_bytes) ec = http::error::header_limit;
  // Beast asserts (in builds with assertions) that it is given at least "0\r\n\r\n" once it has
  // seen the last chunk's line; fewer bytes could only need more.
  return chunks_ == 0 && rest.size() < 5;
}

std::size_t RequestParser::feed(asio::const_buffer in, beast::error_code& ec) {
  const char* data = static_cast<const char*>(in.data());
  const std::size_t size = in.size();
  std::size_t used = 0;
  ec = {};
  // One step of Beast's parser at a time (it is not eager), so that every byte consumed is known
  // to be header, body or framing.
  while (!is_done()) {
    const std::string_view rest(data + used, size - used);
    const bool in_header = !is_header_done();
    if (in_header) {
      // Beast checks its limit against the bytes of one call; the header may span several.
      const std::size_t room =
          limits_.max_header_bytes - std::min(head_bytes_, limits_.max_header_bytes);
      header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(room, std::numeric_limits<std::uint32_t>::max())));
    } else if (chunked() && chunk_left_ == 0) {
      const bool wait = checkChunkFraming(rest, ec);
      if (ec) break;
      if (wait) {
        ec = http::error::need_more;
        break;
      }
    }
    const std::size_t body_before = body.size();
    const std::size_t n = put(asio::buffer(rest.data(), rest.size()), ec);
    used += n;
    if (in_header) {
      head_bytes_ += n;
      if (ec == http::error::need_more && head_bytes_ + (size - used) >= limits_.max_header_bytes) {
        ec = http::error::header_limit;
      }
      if (ec || is_header_done()) break;
    } else {
      if (chunked()) {
        framing_ += n - (body.size() - body_before);
        if (!ec && framing_ > kFreeFramingBytes && framing_ > body.size()) {
          ec = ParseError::framing_too_large;
        }
      }
      if (ec) break;
    }
    if (used == size || n == 0) {
      if (!is_done()) ec = http::error::need_more;
      break;
    }
  }
  return used;
}

std::optional<http::status> RefusalStatus(const beast::error_code& ec,
                                          const RequestParser& parser) {
  if (ec == http::error::header_limit || ec == ParseError::too_many_fields) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == ParseError::unknown_coding) return http::status::not_implemented;
  if (ec.category() == ParseErrorCategory()) return http::status::bad_request;
  if (ec == http::error::buffer_overflow) {  // not reached while the parser keeps its bounds
    return parser.is_header_done() ? http::status::bad_request
                                   : http::status::request_header_fields_too_large;
  }
  if (ec == http::error::end_of_stream) return std::nullopt;  // closed between requests
  // The socket's own errors: the client has gone or the read was stopped.
  if (ec.category() != make_error_code(http::error::need_more).category()) return std::nullopt;
  // A header cut short is answered; a body cut short is not, the client has gone.
  if (ec == http::error::partial_message && parser.is_header_done()) return std::nullopt;
  return http::status::bad_request;
}

bool BuildRequest(RequestParser& p, const std::string& peer, router::Request* req) {
  req->method = std::move(p.method);
  req->target = std::move(p.target);
  req->version = p.version;
  req->peer = peer;
  req->headers = std::move(p.headers);
  int hosts = 0;
  for (const auto& h : req->headers) {
    if (beast::iequals(h.name, "host")) {
      ++hosts;
      req->host = h.value;
    }
  }
  // HTTP/1.0 may leave Host out, but the answers here build URLs from it: a request without
  // one is refused whatever its version.
  if (hosts != 1 || !ValidHost(req->host)) return false;

  std::string_view target = req->target;
  if (target.empty()) return false;
  std::string_view path = target;
  if (target.front() != '/') {
    if (target == "*" && req->method == "OPTIONS") {
      req->path.assign(1, '*');
      return true;
    }
    // Absolute form: scheme://authority/path?query
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto slash = target.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    req->has_query = true;
    req->raw_query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  auto decoded = router::Unescape(path, false);
  if (!decoded) return false;
  req->path = std::move(*decoded);
  return true;
}

}  // namespace runbolt::httpd
