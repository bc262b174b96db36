// The content answer: conditional request headers and byte ranges, on the fixture's 1000-byte
// script and its empty .gitkeep.
#include <gtest/gtest.h>

#include <string>

#include "assets/content.hpp"
#include "helpers.hpp"

namespace runbolt::assets {
namespace {

using testing_::Answer;
using testing_::Do;
using testing_::FixtureFile;
using testing_::MakeRouter;

// The Content-Range totals below ("/1000") depend on this fixture script being exactly 1000 bytes
// long.
constexpr const char* kJSPath = "/assets/index-Ab12cd34.js";
constexpr const char* kJS = "text/javascript; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// Each test gets a fresh router over the built-in fixture tree, plus copies of the two bodies the
// answers are compared with.
class ContentTest : public ::testing::Test {
 protected:
  router::Router r = MakeRouter(FixtureFiles());
  std::string js = std::string(FixtureFile("assets/index-Ab12cd34.js"));
  std::string index = std::string(FixtureFile("index.html"));
};

TEST_F(ContentTest, ConditionalHeaders) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<router::Header> headers;
    int status;
    bool fullBody;  // else empty
  } cases[] = {
      // If-None-Match "*": 304 for GET and HEAD, 412 for other methods; other tags ignored.
      {"GET", "/", {{"If-None-Match", "*"}}, 304, false},
      {"HEAD", "/", {{"If-None-Match", "*"}}, 304, false},
      {"GET", kJSPath, {{"If-None-Match", "*"}}, 304, false},
      {"GET", "/s/x", {{"If-None-Match", R"("a", *)"}}, 304, false},
      {"POST", "/s/x", {{"If-None-Match", "*"}}, 412, false},
      {"DELETE", kJSPath, {{"If-None-Match", "*"}}, 412, false},
      {"GET", "/", {{"If-None-Match", R"("abc")"}}, 200, true},
      {"GET", "/", {{"If-None-Match", R"(W/"abc", "def")"}}, 200, true},
      {"GET", "/", {{"If-None-Match", R"("a,*")"}}, 200, true},  // a "*" inside a tag
      {"GET", "/", {{"If-None-Match", ""}}, 200, true},
      // If-Match: only "*" passes; malformed lists fail.
      {"GET", "/", {{"If-Match", R"("abc")"}}, 412, false},
      {"GET", "/", {{"If-Match", R"(W/"abc")"}}, 412, false},
      {"HEAD", kJSPath, {{"If-Match", "garbage"}}, 412, false},
      {"PUT", "/s/x", {{"If-Match", R"("abc")"}}, 412, false},
      {"GET", "/", {{"If-Match", "*"}}, 200, true},
      {"GET", "/", {{"If-Match", R"("abc", *)"}}, 200, true},
      {"GET", "/", {{"If-Match", R"(garbage, *)"}}, 412, false},
      // If-Match is checked before If-None-Match.
      {"GET", "/", {{"If-Match", R"("x")"}, {"If-None-Match", "*"}}, 412, false},
      {"GET", "/", {{"If-Match", "*"}, {"If-None-Match", "*"}}, 304, false},
      // Dates are ignored.
      {"GET", "/", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, true},
      {"GET", "/", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, true},
      {"GET", "/", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, true},
      // If-Range never matches: the whole file for GET and HEAD.
      {"GET", kJSPath, {{"Range", "bytes=0-9"}, {"If-Range", R"("abc")"}}, 200, true},
      {"HEAD",
       kJSPath,
       {{"Range", "bytes=0-9"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}},
       200,
       true},
      {"GET", kJSPath, {{"Range", "bytes=x"}, {"If-Range", R"("abc")"}}, 200, true},
  };
  // Only the first header of each case goes into the failure message, so the header a case is
  // about comes first.
  for (const Case& c : cases) {
    std::string what = std::string(c.method) + " " + c.target + " " + c.headers[0].name + ": " +
                       c.headers[0].value;
    Answer a = Do(r, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << what;
    if (c.fullBody) {
      // Every target other than kJSPath ("/" and the client route "/s/x") is expected to get
      // index.html as its full body.
      EXPECT_EQ(a.body, std::string(c.target) == kJSPath ? js : index) << what;
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << what;
    } else {
      // 304 and 412 answers carry no body, and neither Content-Type nor Content-Length.
      EXPECT_EQ(a.body, "") << what;
      EXPECT_FALSE(a.header("Content-Type")) << what;
      EXPECT_FALSE(a.header("Content-Length")) << what;
    }
    // No answer has an ETag or Last-Modified. That is why a listed tag or a date can never match,
    // and only "*" changes the outcome.
    EXPECT_FALSE(a.header("ETag")) << what;
    EXPECT_FALSE(a.header("Last-Modified")) << what;
  }
}

// If-Range is applied only to GET and HEAD. A POST with the same headers still gets 206 with bytes
// 0 to 9.
TEST_F(ContentTest, IfRangeLeavesRangesOfOtherMethods) {
  Answer a = Do(r, "POST", kJSPath, {{"Range", "bytes=0-9"}, {"If-Range", R"("abc")"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, js.substr(0, 10));
}

// Each case gives the inclusive first and last byte of the single part expected. For example,
// "bytes=-10" on 1000 bytes is the suffix 990..999, and "500-99999" is clipped to 500..999. When
// every range but one lies beyond the end, the answer is a single-part 206, not multipart.
TEST_F(ContentTest, SingleRanges) {
  struct Case {
    const char* range;
    int first;
    int last;
  } cases[] = {
      {"bytes=0-99", 0, 99},
      {"bytes=0-0", 0, 0},
      {"bytes=999-999", 999, 999},
      {"bytes=500-", 500, 999},
      {"bytes=0-", 0, 999},
      {"bytes=500-99999", 500, 999},  // cut to the end
      {"bytes=-10", 990, 999},
      {"bytes=-1000", 0, 999},
      {"bytes=-5000", 0, 999},  // suffix longer than the file: all of it
      {"bytes= 20-29 ", 20, 29},
      {"bytes=20 - 29", 20, 29},
      {"bytes=,20-29,", 20, 29},
      {"bytes=0-9,1000-", 0, 9},  // the range beyond the end is skipped
      {"bytes=5000-6000,-3", 997, 999},
      {"bytes=0000000000000000000000000000000010-19", 10, 19},
  };
  // DELETE gets ranges too, so range handling is not limited to GET and HEAD.
  for (const char* method : {"GET", "HEAD", "DELETE"}) {
    for (const Case& c : cases) {
      Answer a = Do(r, method, kJSPath, {{"Range", c.range}});
      ASSERT_EQ(a.status, 206) << method << " " << c.range;
      EXPECT_EQ(a.header("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000")
          << c.range;
      EXPECT_EQ(a.contentType(), kJS) << c.range;
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << c.range;
      EXPECT_EQ(a.body, js.substr(c.first, c.last - c.first + 1)) << c.range;
      // These are pointer comparisons: the served body must point into the fixture's own bytes at
      // offset first, not into a copy.
      EXPECT_EQ(a.bodyData, FixtureFile("assets/index-Ab12cd34.js").data() + c.first) << c.range;
    }
  }
}

TEST_F(ContentTest, WholeFileWhenRangesAskForMoreThanTheFileOrNothing) {
  // When the ranges together ask for more than the file, the answer is the whole file. For
  // example, 500 + 600 = 1100 > 1000, 1000 + 1 = 1001, and 600 + 501 = 1101. A header with no
  // ranges at all gets the same answer.
  for (const char* range : {
           "bytes=0-499,400-999",  // 1100 bytes asked
           "bytes=0-999,0-0",
           "bytes=-600,0-500",
           "bytes=0-,0-",
           "bytes=",  // no range at all
           "bytes=,,",
       }) {
    Answer a = Do(r, "GET", kJSPath, {{"Range", range}});
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_FALSE(a.header("Content-Range")) << range;
    EXPECT_EQ(a.contentType(), kJS) << range;
    EXPECT_EQ(a.body, js) << range;
  }
}

TEST_F(ContentTest, UnsatisfiableAndMalformedRanges) {
  struct Case {
    const char* range;
    bool noOverlap;  // else malformed
  } cases[] = {
      {"bytes=1000-", true},
      {"bytes=999999-", true},
      {"bytes=1000-1005", true},
      {"bytes=1000-5", true},  // the start decides first
      {"bytes=-0", true},      // an empty suffix starts at the end
      {"bytes=2000-,3000-3100,-0", true},
      {"items=0-5", false},
      {"Bytes=0-5", false},
      {"bytes 0-5", false},
      {"bytes=5", false},
      {"bytes=0-5,7", false},
      {"bytes=-", false},
      {"bytes=a-5", false},
      {"bytes=5-b", false},
      {"bytes=-x", false},
      {"bytes=--5", false},
      {"bytes=+1-2", false},
      {"bytes=1-+2", false},
      {"bytes=-1-2", false},
      {"bytes=1.5-2", false},
      {"bytes=9-3", false},
      {"bytes=0-1,9-3", false},
      {"bytes=99999999999999999999-", false},
      {"bytes=0-99999999999999999999", false},
      {"bytes=-99999999999999999999", false},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const Case& c : cases) {
      Answer a = Do(r, method, kJSPath, {{"Range", c.range}});
      EXPECT_EQ(a.status, 416) << c.range;
      EXPECT_EQ(a.contentType(), kText) << c.range;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.range;
      // Overflowing numbers count as malformed, not as no-overlap, matching the ParseRange cases
      // for values just past the int64 maximum.
      if (c.noOverlap) {
        EXPECT_EQ(a.header("Content-Range"), "bytes */1000") << c.range;
        EXPECT_EQ(a.body, "invalid range: failed to overlap\n") << c.range;
      } else {
        EXPECT_FALSE(a.header("Content-Range")) << c.range;
        EXPECT_EQ(a.body, "invalid range\n") << c.range;
      }
    }
  }
}

// On an empty file, every well-formed range, even one that cannot be satisfied, gets 200 with the
// empty body. A malformed header still gets 416.
TEST_F(ContentTest, EmptyFileIgnoresUnsatisfiableRanges) {
  for (const char* range : {"bytes=0-10", "bytes=0-", "bytes=-5", "bytes=-0", "bytes=5-9,-1"}) {
    Answer a = Do(r, "GET", "/.gitkeep", {{"Range", range}});
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_EQ(a.contentType(), kText) << range;
    EXPECT_EQ(a.body, "") << range;
    EXPECT_FALSE(a.header("Content-Range")) << range;
  }
  Answer bad = Do(r, "GET", "/.gitkeep", {{"Range", "bytes=x-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range\n");
}

// The boundary from a multipart/byteranges Content-Type: 60 lower-case hex digits.
std::string Boundary(const Answer& a) {
  // Failures are reported through EXPECT, so the test goes on and gets back whatever follows the
  // prefix.
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string ct = a.contentType();
  EXPECT_TRUE(ct.starts_with(prefix)) << ct;
  std::string b = ct.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u) << b;
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  return b;
}

// Builds one part as the body must contain it: the delimiter line, a Content-Range with total
// 1000, the script's Content-Type, a blank line, then the bytes.
std::string Part(const std::string& b, int first, int last, const std::string& data) {
  return "--" + b + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/1000\r\nContent-Type: " + kJS + "\r\n\r\n" +
         data.substr(first, last - first + 1);
}

TEST_F(ContentTest, SeveralRangesGiveMultipartBody) {
  struct Case {
    const char* range;
    std::vector<std::pair<int, int>> parts;
  } cases[] = {
      {"bytes=0-4,10-14", {{0, 4}, {10, 14}}},
      {"bytes=10-14,0-4", {{10, 14}, {0, 4}}},          // in the order asked
      {"bytes=0-4,2-6", {{0, 4}, {2, 6}}},              // overlapping parts are sent as asked
      {"bytes=0-499,500-999", {{0, 499}, {500, 999}}},  // exactly the file's size
      {"bytes=-3,0-1,990-", {{997, 999}, {0, 1}, {990, 999}}},
      {"bytes=0-1,5000-,3-3", {{0, 1}, {3, 3}}},
  };
  // Parts keep the order asked and overlaps are not merged. "0-499,500-999" adds up to exactly the
  // file's size and still gets multipart. A range starting past the end ("5000-") is dropped.
  for (const Case& c : cases) {
    Answer a = Do(r, "GET", kJSPath, {{"Range", c.range}});
    ASSERT_EQ(a.status, 206) << c.range;
    std::string b = Boundary(a);
    std::string want;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      want += (i == 0 ? "" : "\r\n") + Part(b, c.parts[i].first, c.parts[i].second, js);
    }
    want += "\r\n--" + b + "--\r\n";
    EXPECT_EQ(a.body, want) << c.range;
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << c.range;
    EXPECT_FALSE(a.header("Content-Range")) << c.range;
    // The server sets Content-Length from the body, which is exactly the multipart body.
    EXPECT_FALSE(a.header("Content-Length")) << c.range;
  }
  // HEAD carries the same headers; each answer has a boundary of its own.
  Answer h1 = Do(r, "HEAD", kJSPath, {{"Range", "bytes=0-4,10-14"}});
  Answer h2 = Do(r, "HEAD", kJSPath, {{"Range", "bytes=0-4,10-14"}});
  EXPECT_EQ(h1.status, 206);
  // Each answer draws a new boundary, yet the two bodies have the same length because every
  // boundary is 60 hex digits.
  EXPECT_NE(Boundary(h1), Boundary(h2));
  EXPECT_EQ(h1.body.size(), h2.body.size());
}

// ParseRange yields start and length pairs. With size 10, "0-4" gives {0,5}, and both "-3" and
// "7-" give {7,3}. With size 0 every range is NoOverlap. 2^63-1 still parses and lies past the
// end; 2^63 overflows and is Invalid.
TEST(ParseRangeTest, Results) {
  RangeSet rs = ParseRange("bytes=0-4, -3 ,7-", 10);
  EXPECT_EQ(rs.err, RangeError::None);
  EXPECT_EQ(rs.ranges, (std::vector<ByteRange>{{0, 5}, {7, 3}, {7, 3}}));
  EXPECT_TRUE(ParseRange("", 10).ranges.empty());
  EXPECT_EQ(ParseRange("", 10).err, RangeError::None);
  EXPECT_EQ(ParseRange("bytes=10-", 10).err, RangeError::NoOverlap);
  EXPECT_EQ(ParseRange("bytes=0-", 0).err, RangeError::NoOverlap);
  EXPECT_EQ(ParseRange("bytes=-3", 0).err, RangeError::NoOverlap);
  EXPECT_EQ(ParseRange("bytes=9223372036854775807-", 10).err, RangeError::NoOverlap);
  EXPECT_EQ(ParseRange("bytes=9223372036854775808-", 10).err, RangeError::Invalid);
}

}  // namespace
}  // namespace runbolt::assets
