#pragma once
// Random identifiers and admin tokens, drawn from the operating system's cryptographic source.
#include <cstddef>
#include <span>
#include <string>

#include "errors/errors.hpp"

namespace runbolt::idgen {

// Where the generators take their random bytes from. Tests put a scripted or failing source in
// place of the system one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills buf completely, or returns an error (the content of buf is then unspecified).
  virtual Error read(std::span<unsigned char> buf) = 0;
};

// The kernel's cryptographic source (getrandom(2)); stateless, safe for concurrent use.
RandomSource& SystemSource();

// The 62 identifier characters: lower-case letters, upper-case letters, digits.
inline constexpr std::string_view kIDAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// length characters, each drawn uniformly from kIDAlphabet by rejection sampling. On a source
// failure: empty text and that error, never a partial identifier.
Result<std::string> GenerateID(std::size_t length, RandomSource& src = SystemSource());

// 48 random bytes in URL-safe base64: always 64 characters of A-Z a-z 0-9 '-' '_'.
Result<std::string> GenerateToken(RandomSource& src = SystemSource());

}  // namespace runbolt::idgen
