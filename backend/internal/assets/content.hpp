#pragma once
// The answer that delivers one embedded file: content type, conditional request headers and
// byte ranges.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "router/context.hpp"

namespace runbolt::assets {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  None,
  Invalid,    // malformed header: "invalid range"
  NoOverlap,  // every range starts at or beyond the end: "invalid range: failed to overlap"
};

struct RangeSet {
  std::vector<ByteRange> ranges;  // empty with RangeError::None: send the whole file
  RangeError err = RangeError::None;
};

// The most ranges one request may ask for. A header with more is ignored and the whole file is
// sent: each part of a multipart answer carries its own header block, so thousands of tiny
// overlapping ranges would make an answer many times the file's size.
inline constexpr int kMaxRanges = 16;

// Parses a "Range" header value ("bytes=0-99,200-,-50") against a file of `size` bytes. Last
// positions beyond the end are cut to the end; a suffix longer than the file means the whole
// file; ranges that start at or beyond the end (a zero suffix included) are skipped. Reading
// stops at the range after the first kMaxRanges (skipped ones counted, empty list elements not):
// the result is then the whole file, whatever follows.
RangeSet ParseRange(std::string_view header, std::int64_t size);

// Answers ctx with the file `name` whose bytes are `data` (which must outlive the request):
// If-Match, If-None-Match and If-Range, then 200, 206 (single or multipart/byteranges) or 416.
// No Last-Modified or ETag is sent, as embedded files have neither. Every answer about an HTML
// file carries the browser policy headers of router/htmlpolicy.hpp.
void ServeContent(router::Context& ctx, std::string_view name, std::string_view data);

// The body of a multipart/byteranges answer for `ranges` of data, with this boundary.
std::string MultipartBody(std::string_view data, const std::vector<ByteRange>& ranges,
                          std::string_view contentType, std::string_view boundary);

}  // namespace runbolt::assets
