/*
 * Writes one log line per request after the rest of the handler chain has run: status, method,
 * escaped path and the chain's time on the steady clock, rendered by FormatDuration in ns, µs, ms
 * or an h/m/s form.
 */
#include "middleware/logger.hpp"

#include <fmt/format.h>

#include <charconv>

#include "log/log.hpp"

namespace runbolt::middleware {
namespace {

void appendUint(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// v as a decimal with `digits` fraction digits (scale_pow is 10^digits), trailing zeros and a
// bare point dropped.
std::string decimal(std::int64_t v, std::int64_t scale_pow, int digits) {
  std::string out;
  appendUint(out, static_cast<std::uint64_t>(v / scale_pow));
  auto frac = static_cast<std::uint64_t>(v % scale_pow);
  if (frac != 0) {
    char f[9];
    // Fills the fraction from the right so leading zeros survive: decimal(1050, 1000, 3) writes
    // "050", trimmed to "05", giving "1.05".
    for (int i = digits - 1; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
    int len = digits;
    while (len > 0 && f[len - 1] == '0') --len;
    out.push_back('.');
    out.append(f, static_cast<std::size_t>(len));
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
  if (u < 1000) {
    appendUint(sign, u);
    return sign + "ns";
  }
  auto v = static_cast<std::int64_t>(u);
  if (u < 1'000'000) return sign + decimal(v, 1000, 3) + "µs";
  if (u < 1'000'000'000) return sign + decimal(v, 1'000'000, 6) + "ms";
  std::string out = sign;
  std::uint64_t secs = u / 1'000'000'000, nanos = u % 1'000'000'000;
  // Minutes are written whenever there are hours, so 3600s gives "1h0m0s"; 62.5s gives "1m2.5s".
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  if (secs >= 60) out += fmt::format("{}m", (secs / 60) % 60);
  out += decimal(static_cast<std::int64_t>((secs % 60) * 1'000'000'000 + nanos), 1'000'000'000, 9);
  return out + "s";
}

router::Handler Logger() {
  return [](router::Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    // Timing wraps ctx.next(), so both duration and status cover every later handler.
    ctx.next();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    const std::string path = log::Escape(ctx.path(), kLoggedPathBytes);
    // "[status] METHOD path (duration)", put together without a format string: it is written
    // for every request.
    std::string line;
    line.reserve(40 + path.size());
    line.push_back('[');
    appendUint(line, static_cast<std::uint64_t>(ctx.status()));
    line.append("] ").append(ctx.method()).append(" ").append(path).append(" (");
    line.append(FormatDuration(elapsed)).append(")");
    log::Print(line);
  };
}

}  // namespace runbolt::middleware
