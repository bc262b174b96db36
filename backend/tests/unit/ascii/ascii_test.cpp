/*
 * Tests for the ASCII helpers. Lower and IEquals fold only A to Z, Trim strips a given set of
 * characters from both ends, and HexValue and IsHexDigit accept 0-9 and a-f in either case. Each
 * table puts characters just outside those ranges, and bytes from 0x80 up, next to the ones that
 * must match.
 */
#include "ascii/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runbolt::ascii {
namespace {

using namespace std::string_literals;

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // '@' and '[' lie just below and above 'A'..'Z', and '`' and '{' lie just around 'a'..'z', so
  // only the letters in between may change.
  EXPECT_EQ(Lower("Content-TYPE: X@[`z{"), "content-type: x@[`z{");
  // Bytes from 0x80 up (UTF-8 of "Ä", Latin-1 "Ä") are never letters.
  EXPECT_EQ(Lower("\xC3\x84\xC4"), "\xC3\x84\xC4");
  // The std::string literal keeps its embedded NUL, so Lower must work through the whole length
  // and not stop at the first zero byte.
  EXPECT_EQ(Lower("A\0B"s), "a\0b"s);
}

TEST(AsciiCase, IEqualsComparesWholeTextsWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "@" and "`" differ by the same bit that separates upper and lower case letters, and so do "["
  // and "{", yet they must not compare equal.
  const Case cases[] = {
      {"Host", "host", true},   {"HOST", "hosT", true}, {"", "", true},    {"host", "hos", false},
      {"host", "hosts", false}, {"@", "`", false},      {"[", "{", false}, {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(AsciiTrim, RemovesOnlyTheGivenCharactersAtBothEnds) {
  struct Case {
    std::string_view in, chars, out;
  };
  // kSpace strips all six of space, tab, LF, VT, FF and CR. An explicit set without \v and \f
  // leaves them in place. kOws takes only spaces and tabs and keeps CR and LF.
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\f\v\n\t ", kSpace, "x y"},
      {" \t\n", kSpace, ""},
      {"", kSpace, ""},
      {"\v x \f", " \t\r\n", "\v x \f"},
      {" \r\nx\r\n ", kOws, "\r\nx\r\n"},
      {"\t chunked \t", kOws, "chunked"},
      {"\xA0x\xA0", kSpace, "\xA0x\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.chars), c.out) << '"' << c.in << '"';
  }
}

TEST(AsciiHex, DigitsOfEitherCaseAndNothingElse) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexValue(kLowerHexDigits[i]), i);
    EXPECT_EQ(HexValue(kUpperHexDigits[i]), i);
  }
  // '/' and ':' flank '0'..'9', '@' and 'G' flank 'A'..'F', '`' and 'g' flank 'a'..'f'. The s
  // suffix gives a std::string whose loop leaves out the terminating NUL.
  for (char c : "/:@G`g \xFF"s) {
    EXPECT_EQ(HexValue(c), -1) << static_cast<int>(c);
    EXPECT_FALSE(IsHexDigit(c));
  }
}

}  // namespace
}  // namespace runbolt::ascii
