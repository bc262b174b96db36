#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "httpd/server.hpp"

namespace runbolt::httpd {
namespace {

// Seconds as digits with at most one decimal point ("60", "0.5", "1."); no sign, exponent, or
// white space. Parsed by hand because from_chars also takes "inf", "nan" and exponents.
bool parseSeconds(std::string_view text, std::chrono::nanoseconds* out) {
  int digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  if (digits == 0 || points > 1) return false;
  double secs = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), secs, std::chars_format::fixed);
  // Up to a billion seconds, so that the deadline fits the clock's range.
  if (ec != std::errc() || end != text.data() + text.size() || !(secs > 0) || secs > 1e9) {
    return false;
  }
  *out = std::chrono::nanoseconds(std::max<std::int64_t>(1, std::llround(secs * 1e9)));
  return true;
}

bool parseCount(std::string_view text, std::size_t* out) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size() || n < 1) {
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

Error OptionsFromEnv(const std::function<const char*(const char*)>& getenv, Options* opts) {
  struct Deadline {
    const char* name;
    std::chrono::nanoseconds* field;
  } deadlines[] = {
      {"READ_HEADER_TIMEOUT", &opts->read_header_timeout},
      {"READ_BODY_TIMEOUT", &opts->read_body_timeout},
      {"WRITE_TIMEOUT", &opts->write_timeout},
      {"IDLE_TIMEOUT", &opts->idle_timeout},
  };
  for (const auto& d : deadlines) {
    const char* v = getenv(d.name);
    if (!v || !*v) continue;
    if (!parseSeconds(v, d.field))
      return Error::New(fmt::format("invalid {} value \"{}\"", d.name, v));
  }
  if (const char* v = getenv("MAX_CONNS_PER_CLIENT"); v && *v) {
    if (!parseCount(v, &opts->max_conns_per_client)) {
      return Error::New(fmt::format("invalid MAX_CONNS_PER_CLIENT value \"{}\"", v));
    }
  }
  return {};
}

}  // namespace runbolt::httpd
