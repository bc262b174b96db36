#include "idgen/idgen.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace runbolt::idgen {
namespace {

class GetrandomSource final : public RandomSource {
 public:
  Error read(std::span<unsigned char> buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(std::string("getrandom: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

// A uniform integer in [0, bound) for bound >= 1: read as many bytes as bound-1 needs, clear
// the bits of the first byte above its bit length, read big-endian, and retry whenever the
// value is not below bound (no modulo, so no bias).
Result<std::uint64_t> uniformBelow(std::uint64_t bound, RandomSource& src) {
  const std::uint64_t max = bound - 1;
  const int bits = std::bit_width(max);
  if (bits == 0) return std::uint64_t{0};
  const std::size_t nbytes = static_cast<std::size_t>((bits + 7) / 8);
  const int topBits = bits - 8 * static_cast<int>(nbytes - 1);
  const unsigned char topMask = static_cast<unsigned char>((1u << topBits) - 1);
  std::array<unsigned char, 8> buf{};
  std::span<unsigned char> bytes(buf.data(), nbytes);
  for (;;) {
    if (Error err = src.read(bytes)) return err;
    bytes[0] &= topMask;
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    if (v < bound) return v;
  }
}

}  // namespace

RandomSource& SystemSource() {
  static GetrandomSource source;
  return source;
}

Result<std::string> GenerateID(std::size_t length, RandomSource& src) {
  std::string id(length, '\0');
  for (char& c : id) {
    Result<std::uint64_t> n = uniformBelow(kIDAlphabet.size(), src);
    if (n.err) return Result<std::string>(std::string(), n.err);
    c = kIDAlphabet[n.value];
  }
  return id;
}

Result<std::string> GenerateToken(RandomSource& src) {
  std::array<unsigned char, 48> raw{};
  if (Error err = src.read(raw)) return Result<std::string>(std::string(), err);
  // 48 bytes are 16 whole groups of three: 64 characters, no '=' fill.
  std::array<unsigned char, 65> out{};
  int n = EVP_EncodeBlock(out.data(), raw.data(), static_cast<int>(raw.size()));
  std::string token(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

}  // namespace runbolt::idgen
