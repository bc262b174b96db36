#pragma once
// Property checks for the fuzz targets: a failed check prints what was expected and aborts, which
// libFuzzer reports as a crash and saves the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace runbolt::fuzz {

// The lines of a fuzz input: inputs that drive several parsers at once hold one field per line.
// The last field takes the rest of the input, line feeds included.
template <std::size_t N>
void splitFields(std::string_view in, std::string_view (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (i + 1 == N) {
      out[i] = in;
      break;
    }
    const auto nl = in.find('\n');
    out[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
}

}  // namespace runbolt::fuzz
