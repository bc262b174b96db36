// Fuzzes the Range header: ParseRange against a file size, then the answer ServeContent builds
// from it for a small file. Input: the size in decimal on the first line, the header after it.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "assets/content.hpp"
#include "check.hpp"
#include "router/context.hpp"

namespace runbolt::fuzz {
namespace {

using assets::ByteRange;
using assets::RangeError;
using assets::RangeSet;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

void checkParse(std::string_view header, std::int64_t size) {
  const RangeSet rs = assets::ParseRange(header, size);
  if (rs.err != RangeError::None) FUZZ_CHECK(rs.ranges.empty());
  if (header.empty()) FUZZ_CHECK(rs.err == RangeError::None && rs.ranges.empty());
  if (!header.empty() && !header.starts_with("bytes=")) FUZZ_CHECK(rs.err == RangeError::Invalid);
  FUZZ_CHECK(rs.ranges.size() <= static_cast<std::size_t>(assets::kMaxRanges));
  for (const ByteRange& r : rs.ranges) {
    FUZZ_CHECK(r.start >= 0 && r.start < size);
    FUZZ_CHECK(r.length > 0 && r.length <= size - r.start);
  }
  // A bigger file skips fewer ranges, so it can only find more faults, never fewer.
  if (rs.err == RangeError::Invalid && size < kMax) {
    FUZZ_CHECK(assets::ParseRange(header, size + 1).err == RangeError::Invalid);
    FUZZ_CHECK(assets::ParseRange(header, kMax).err == RangeError::Invalid);
  }
  if (rs.err == RangeError::NoOverlap) {
    FUZZ_CHECK(assets::ParseRange(header, 0).err == RangeError::NoOverlap);
  }
}

// "bytes a-b/size" as sent in Content-Range.
bool readContentRange(std::string_view v, std::int64_t size, std::int64_t* a, std::int64_t* b) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  const char* end = v.data() + v.size();
  auto r = std::from_chars(v.data(), end, *a);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return false;
  r = std::from_chars(r.ptr + 1, end, *b);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '/') return false;
  return std::string_view(r.ptr + 1, end - r.ptr - 1) == std::to_string(size) && 0 <= *a &&
         *a <= *b && *b < size;
}

void checkServe(std::string_view header, std::int64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
  router::Request req;
  req.method = "GET";
  req.target = req.path = "/assets/app.js";
  req.headers.push_back({"Range", std::string(header)});
  router::Context ctx(std::move(req));
  assets::ServeContent(ctx, "app.js", data);

  const router::Response& res = ctx.response();
  const std::string_view body = res.body;
  const RangeSet rs = assets::ParseRange(header, size);
  // No answer is much larger than the file: at most 16 parts whose bytes add up to no more than
  // the file, each behind a header block of well under 256 bytes, and the closing line.
  constexpr std::size_t kOverhead = 16 * 256 + 128;
  FUZZ_CHECK(body.size() <= data.size() + kOverhead);
  switch (res.status) {
    case 200:
      FUZZ_CHECK(body == data);
      break;
    case 206: {
      FUZZ_CHECK(rs.err == RangeError::None && !rs.ranges.empty());
      const std::string_view type = ctx.responseHeader("Content-Type").value_or("");
      if (rs.ranges.size() == 1) {
        std::int64_t a = 0, b = 0;
        FUZZ_CHECK(
            readContentRange(ctx.responseHeader("Content-Range").value_or(""), size, &a, &b));
        FUZZ_CHECK(body == std::string_view(data).substr(a, b - a + 1));
        break;
      }
      // Every part: a boundary line, its own Content-Range, and exactly those bytes.
      constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
      FUZZ_CHECK(type.starts_with(kMultipart));
      const std::string boundary(type.substr(kMultipart.size()));
      FUZZ_CHECK(!boundary.empty());
      std::size_t at = 0;
      for (std::size_t i = 0; i < rs.ranges.size(); ++i) {
        const std::string open = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: ";
        FUZZ_CHECK(body.substr(at, open.size()) == open);
        at += open.size();
        const std::size_t eol = body.find("\r\n", at);
        FUZZ_CHECK(eol != std::string_view::npos);
        std::int64_t a = 0, b = 0;
        FUZZ_CHECK(readContentRange(body.substr(at, eol - at), size, &a, &b));
        FUZZ_CHECK(a == rs.ranges[i].start && b - a + 1 == rs.ranges[i].length);
        const std::size_t blank = body.find("\r\n\r\n", eol);
        FUZZ_CHECK(blank != std::string_view::npos);
        at = blank + 4;
        FUZZ_CHECK(body.substr(at, b - a + 1) == std::string_view(data).substr(a, b - a + 1));
        at += b - a + 1;
      }
      FUZZ_CHECK(body.substr(at) == "\r\n--" + boundary + "--\r\n");
      break;
    }
    case 416:
      if (rs.err == RangeError::Invalid) {
        FUZZ_CHECK(body == "invalid range\n");
      } else {
        FUZZ_CHECK(rs.err == RangeError::NoOverlap && size > 0);
        FUZZ_CHECK(body == "invalid range: failed to overlap\n");
        FUZZ_CHECK(ctx.responseHeader("Content-Range") == fmt::format("bytes */{}", size));
      }
      break;
    default:
      FUZZ_CHECK(!"unexpected status");
  }
}

}  // namespace
}  // namespace runbolt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runbolt::fuzz;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view fields[2];
  splitFields(in, fields);
  std::int64_t fileSize = 0;
  const auto parsed =
      std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), fileSize);
  if (parsed.ec != std::errc() || fileSize < 0)
    fileSize = static_cast<std::int64_t>(fields[0].size());
  checkParse(fields[1], fileSize);
  // The answer is built for a file small enough to hold in memory.
  checkServe(fields[1], fileSize % 4099);
  return 0;
}
