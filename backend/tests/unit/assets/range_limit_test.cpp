// The bound on the number of ranges: up to kMaxRanges are served as asked, a header with more
// gets the whole file, however long it is.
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

constexpr const char* kJSPath = "/assets/index-Ab12cd34.js";

// "bytes=" and n copies of `elem` joined by commas.
std::string Ranges(int n, const std::string& elem) {
  std::string out = "bytes=";
  for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + elem;
  return out;
}

TEST(RangeLimit, ParseStopsPastTheBound) {
  ASSERT_EQ(kMaxRanges, 16);
  struct Case {
    std::string header;
    RangeError err;
    std::size_t ranges;
  } cases[] = {
      {Ranges(16, "0-0"), RangeError::None, 16},
      {Ranges(17, "0-0"), RangeError::None, 0},
      {Ranges(16, "5000-"), RangeError::NoOverlap, 0},
      {Ranges(17, "5000-"), RangeError::None, 0},          // skipped ranges count too
      {Ranges(15, "0-0") + ",x", RangeError::Invalid, 0},  // the 16th is still read
      {Ranges(16, "0-0") + ",x", RangeError::None, 0},     // the 17th is not
      {Ranges(16, "x"), RangeError::Invalid, 0},
      {Ranges(16, "0-0") + ",,, ,", RangeError::None, 16},  // empty elements are not ranges
      {"bytes=" + std::string(200000, ',') + "0-0", RangeError::None, 1},
      {Ranges(170000, "0-0"), RangeError::None, 0},
  };
  for (const Case& c : cases) {
    const RangeSet rs = ParseRange(c.header, 1000);
    const std::string what =
        c.header.substr(0, 60) + "... (" + std::to_string(c.header.size()) + " bytes)";
    EXPECT_EQ(rs.err, c.err) << what;
    EXPECT_EQ(rs.ranges.size(), c.ranges) << what;
  }
}

TEST(RangeLimit, AnswerNeverMuchLargerThanTheFile) {
  router::Router r = MakeRouter(FixtureFiles());
  const std::string_view js = FixtureFile("assets/index-Ab12cd34.js");
  // Sixteen tiny overlapping ranges: still multipart, each part as asked.
  Answer a = Do(r, "GET", kJSPath, {{"Range", Ranges(16, "0-0")}});
  EXPECT_EQ(a.status, 206);
  EXPECT_TRUE(a.contentType().starts_with("multipart/byteranges; boundary="));
  EXPECT_LT(a.body.size(), js.size() * 4);
  // Past the bound, and for the header that asked for 170,000 one-byte parts: the file itself.
  for (int n : {17, 100, 170000}) {
    Answer whole = Do(r, "GET", kJSPath, {{"Range", Ranges(n, "0-0")}});
    EXPECT_EQ(whole.status, 200) << n;
    EXPECT_EQ(whole.body, js) << n;
    EXPECT_FALSE(whole.header("Content-Range")) << n;
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes") << n;
  }
}

}  // namespace
}  // namespace runbolt::assets
