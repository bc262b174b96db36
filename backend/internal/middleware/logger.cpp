#include "middleware/logger.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace runbolt::middleware {
namespace {

// v as a decimal with `scale` fraction digits, trailing zeros and a bare point dropped.
std::string decimal(std::int64_t v, std::int64_t scale_pow, int digits) {
  std::string out = fmt::format("{}", v / scale_pow);
  std::int64_t frac = v % scale_pow;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign;
  std::uint64_t u =
      n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (n < 0) sign = "-";
  if (u < 1000) return sign + fmt::format("{}ns", u);
  auto v = static_cast<std::int64_t>(u);
  if (u < 1'000'000) return sign + decimal(v, 1000, 3) + "µs";
  if (u < 1'000'000'000) return sign + decimal(v, 1'000'000, 6) + "ms";
  std::string out = sign;
  std::uint64_t secs = u / 1'000'000'000, nanos = u % 1'000'000'000;
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  if (secs >= 60) out += fmt::format("{}m", (secs / 60) % 60);
  out += decimal(static_cast<std::int64_t>((secs % 60) * 1'000'000'000 + nanos), 1'000'000'000, 9);
  return out + "s";
}

router::Handler Logger() {
  return [](router::Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    const std::string& path = ctx.path();  // the request's path never changes
    ctx.next();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    log::Printf("[{}] {} {} ({})", ctx.status(), ctx.method(), path, FormatDuration(elapsed));
  };
}

}  // namespace runbolt::middleware
