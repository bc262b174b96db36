#pragma once
// ASCII text helpers shared by the protocol, storage and logging code: case folding, trimming and
// hexadecimal digits. Pure functions of their arguments, safe from any thread. They never consult
// the C or C++ locale: bytes from 0x80 up are left as they are and never count as letters, space
// or digits.
#include <string>
#include <string_view>

namespace runbolt::ascii {

// White space as the C locale's isspace sees it.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Optional white space of HTTP fields (RFC 9110, section 5.6.3).
inline constexpr std::string_view kOws = " \t";

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

constexpr bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// s without the leading and trailing characters that appear in `chars`.
constexpr std::string_view Trim(std::string_view s, std::string_view chars = kSpace) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

}  // namespace runbolt::ascii
