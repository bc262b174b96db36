#include "assets/content.hpp"

#include <sys/random.h>

#include <array>
#include <cstddef>
#include <random>

#include <fmt/format.h>

#include "ascii/ascii.hpp"
#include "assets/sniff.hpp"
#include "router/htmlpolicy.hpp"

// Written by hand: the HTTP library we use (Beast) has no file-serving logic for conditional
// requests and byte ranges.
namespace runbolt::assets {
namespace {

// Header lists here are trimmed of blanks and line breaks only: \v and \f stay part of a value.
constexpr std::string_view kListSpace = " \t\r\n";

std::string_view trim(std::string_view s) { return ascii::Trim(s, kListSpace); }

// A non-negative decimal number made of digits only; false when empty, signed or too large.
bool parsePosition(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// The first entity tag of s ("x" or W/"x") and the text after it; empty when s does not start
// with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trim(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether an If-Match or If-None-Match list holds "*". The list is read entity tag by entity
// tag, as tags may contain commas; reading stops at the first malformed element.
bool listHoldsStar(std::string_view list) {
  while (true) {
    list = trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

std::string randomBoundary() {
  std::array<unsigned char, 30> buf{};
  if (getrandom(buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(buf.size() * 2);
  for (unsigned char b : buf) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

void rangeError(router::Context& ctx, std::string_view text) {
  ctx.setHeader("X-Content-Type-Options", "nosniff");
  ctx.text(416, fmt::format("{}\n", text));
}

}  // namespace

RangeSet ParseRange(std::string_view header, std::int64_t size) {
  RangeSet out;
  if (header.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {{}, RangeError::Invalid};
  std::string_view rest = header.substr(kUnit.size());
  bool skipped = false;
  int count = 0;
  while (true) {
    auto comma = rest.find(',');
    std::string_view elem = trim(rest.substr(0, comma));
    if (!elem.empty()) {
      if (++count > kMaxRanges) return {};
      auto dash = elem.find('-');
      if (dash == std::string_view::npos) return {{}, RangeError::Invalid};
      std::string_view first = trim(elem.substr(0, dash));
      std::string_view last = trim(elem.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n = 0;
        if (!parsePosition(last, &n)) return {{}, RangeError::Invalid};
        if (n > size) n = size;
        r.start = size - n;
      } else {
        if (!parsePosition(first, &r.start)) return {{}, RangeError::Invalid};
      }
      if (r.start >= size) {
        skipped = true;
      } else if (first.empty() || last.empty()) {
        r.length = size - r.start;
        out.ranges.push_back(r);
      } else {
        std::int64_t end = 0;
        if (!parsePosition(last, &end) || end < r.start) return {{}, RangeError::Invalid};
        if (end >= size) end = size - 1;
        r.length = end - r.start + 1;
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (skipped && out.ranges.empty()) out.err = RangeError::NoOverlap;
  return out;
}

std::string MultipartBody(std::string_view data, const std::vector<ByteRange>& ranges,
                          std::string_view contentType, std::string_view boundary) {
  std::string body;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    fmt::format_to(std::back_inserter(body),
                   "{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                   boundary, contentRange(r, static_cast<std::int64_t>(data.size())), contentType);
    body.append(data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
  }
  fmt::format_to(std::back_inserter(body), "\r\n--{}--\r\n", boundary);
  return body;
}

void ServeContent(router::Context& ctx, std::string_view name, std::string_view data) {
  const std::string& method = ctx.method();
  const bool getOrHead = method == "GET" || method == "HEAD";
  const std::string_view ctype = ContentTypeFor(name, data);
  if (ctype.starts_with("text/html")) router::SetHTMLPolicy(ctx);

  // With neither a modification time nor an entity tag, only "*" can satisfy If-Match and only
  // "*" can fail If-None-Match; the date conditions have nothing to compare against.
  if (auto im = ctx.findHeader("If-Match"); im && !im->empty() && !listHoldsStar(*im)) {
    ctx.status(412);
    ctx.writeHeaderNow();
    return;
  }
  if (auto inm = ctx.findHeader("If-None-Match"); inm && listHoldsStar(*inm)) {
    ctx.status(getOrHead ? 304 : 412);
    ctx.writeHeaderNow();
    return;
  }
  std::string_view rangeHeader = ctx.header("Range");
  // An If-Range validator can never match a file without date or tag: send the whole file.
  if (getOrHead && !ctx.header("If-Range").empty()) rangeHeader = {};

  const auto size = static_cast<std::int64_t>(data.size());
  RangeSet rs = ParseRange(rangeHeader, size);
  switch (rs.err) {
    case RangeError::None:
      break;
    case RangeError::Invalid:
      rangeError(ctx, "invalid range");
      return;
    case RangeError::NoOverlap:
      // Clients that put a Range on every request get an empty file rather than a 416.
      if (size == 0) break;
      ctx.setHeader("Content-Range", fmt::format("bytes */{}", size));
      rangeError(ctx, "invalid range: failed to overlap");
      return;
  }
  std::int64_t sum = 0;
  for (const ByteRange& r : rs.ranges) {
    sum += r.length;
    if (sum > size) {
      // Asking for more bytes than the file has: a confused client or an attack. Send it all.
      rs.ranges.clear();
      break;
    }
  }

  ctx.setHeader("Accept-Ranges", "bytes");
  if (rs.ranges.size() == 1) {
    const ByteRange& r = rs.ranges.front();
    ctx.setHeader("Content-Type", ctype);
    ctx.setHeader("Content-Range", contentRange(r, size));
    ctx.writeStatic(
        206, data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
  } else if (rs.ranges.size() > 1) {
    std::string boundary = randomBoundary();
    ctx.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    ctx.write(206, MultipartBody(data, rs.ranges, ctype, boundary));
  } else {
    ctx.setHeader("Content-Type", ctype);
    ctx.writeStatic(200, data);
  }
}

}  // namespace runbolt::assets
