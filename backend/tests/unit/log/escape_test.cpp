// What request text becomes in a log line: control bytes and broken UTF-8 escaped, the rest
// kept, long text cut on a character boundary with a marker.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "log/log.hpp"

namespace runbolt::log {
namespace {

using namespace std::string_literals;

TEST(Escape, ControlBytesAndBrokenUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/plain/path?a=b&c", "/plain/path?a=b&c"},
      {"a\nb", "a\\x0ab"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\0b"s, "a\\x00b"},
      {"\t\x01\x1f", "\\x09\\x01\\x1f"},
      {"del\x7f", "del\\x7f"},
      {" ~", " ~"},  // the printable edges stay
      {"back\\slash", "back\\slash"},
      // C1 controls, written as UTF-8: both bytes escaped; U+00A0 is the first kept.
      {"\xc2\x80|\xc2\x85|\xc2\x9f|\xc2\xa0", "\\xc2\\x80|\\xc2\\x85|\\xc2\\x9f|\xc2\xa0"},
      // Well-formed UTF-8 of every length stays.
      {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
      // Bytes that are not part of well-formed UTF-8, each escaped on its own.
      {"\x80", "\\x80"},                                   // a lone continuation byte
      {"\xff\xfe", "\\xff\\xfe"},                          // never in UTF-8
      {"\xc3(", "\\xc3("},                                 // a lead byte without its tail
      {"\xe4\xb8", "\\xe4\\xb8"},                          // cut short at the end
      {"\xc0\xaf", "\\xc0\\xaf"},                          // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                 // overlong "/" in three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // a surrogate half
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},        // past U+10FFFF
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},        // lead byte past U+10FFFF
      {"\xe4\xb8\n\xad", "\\xe4\\xb8\\x0a\\xad"},          // a sequence broken by a control
      {"\xe4\xb8\xe6\x96\x87", "\\xe4\\xb8\xe6\x96\x87"},  // a broken one, then a whole one
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Escape(in), want) << "input of " << in.size() << " bytes";
  }
}

// Every byte value, alone: the result never holds a control byte, and an unchanged byte is
// exactly a printable ASCII one.
TEST(Escape, NoSingleByteGetsThroughRaw) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string got = Escape(in);
    const bool printable = b >= 0x20 && b < 0x7f;
    EXPECT_EQ(got == in, printable) << b;
    if (!printable) {
      EXPECT_EQ(got, fmt::format("\\x{:02x}", b));
    }
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Escape, CutAtTheLimitWithTheMarker) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string k1024(1024, 'a');
  const std::string han = "\xe4\xb8\xad";  // three bytes
  const Case cases[] = {
      // Up to the limit nothing is cut.
      {k1024, 1024, k1024},
      {k1024 + "b", 1024, k1024 + "...[1 more bytes]"},
      {k1024 + std::string(1 << 20, 'b'), 1024, k1024 + "...[1048576 more bytes]"},
      // A character that would cross the limit is left out whole.
      {std::string(1022, 'a') + han, 1024, std::string(1022, 'a') + "...[3 more bytes]"},
      {std::string(1021, 'a') + han, 1024, std::string(1021, 'a') + han},
      {std::string(1021, 'a') + han + "z", 1024,
       std::string(1021, 'a') + han + "...[1 more bytes]"},
      // So is an escape; N counts the input bytes left out, not their escaped width.
      {std::string(1021, 'a') + "\n", 1024, std::string(1021, 'a') + "...[1 more bytes]"},
      {std::string(1020, 'a') + "\n\n", 1024, std::string(1020, 'a') + "\\x0a...[1 more bytes]"},
      {std::string(1020, 'a') + "\xc2\x85", 1024, std::string(1020, 'a') + "...[2 more bytes]"},
      {std::string(300, '\n'), 1024, repeat("\\x0a", 256) + "...[44 more bytes]"},
      {"abc", 0, "...[3 more bytes]"},
  };
  for (const auto& c : cases) {
    const std::string got = Escape(c.in, c.max);
    EXPECT_EQ(got, c.want) << "input of " << c.in.size() << " bytes, limit " << c.max;
    const auto marker = got.find("...[");
    EXPECT_LE(marker == std::string::npos ? got.size() : marker, c.max);
  }
}

}  // namespace
}  // namespace runbolt::log
