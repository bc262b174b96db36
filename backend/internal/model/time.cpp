/*
 * Converts instants (nanoseconds since the Unix epoch) to and from text. split breaks an instant
 * into calendar fields plus a nanosecond remainder, in the local zone or in UTC, and each
 * formatter builds its text from those fields. ParseStored reverses FormatStored: it checks the
 * fixed layout, reads the digits, and rebuilds the instant through timegm, refusing results that
 * overflow 64-bit nanoseconds.
 */
#include "model/time.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace runbolt::model {
namespace {

struct Parts {
  std::tm tm{};
  std::int64_t nanos = 0;  // 0..999999999
};

// Division that rounds toward negative infinity, so instants before the epoch fall in the earlier
// second: floorDiv(-1, 1000000000) is -1, where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Parts split(Time t, bool local) {
  Parts p;
  std::time_t secs = static_cast<std::time_t>(floorDiv(t.ns, kSecond));
  // Because the seconds were floored, the remainder stays in 0..999999999 even before the epoch:
  // ns = -1 gives secs -1 and nanos 999999999.
  p.nanos = t.ns - static_cast<std::int64_t>(secs) * kSecond;
  if (local) {
    localtime_r(&secs, &p.tm);
  } else {
    gmtime_r(&secs, &p.tm);
  }
  return p;
}

// Fraction digits with trailing zeros dropped ("" when zero).
std::string fraction(std::int64_t nanos, int digits) {
  // The nine zero-padded digits are cut to `digits`, then trailing zeros are dropped: nanos
  // 120000000 with 3 digits gives "120", then ".12"; nanos 500 with 3 digits gives "000", which
  // empties to "".
  std::string f = fmt::format("{:09d}", nanos).substr(0, static_cast<std::size_t>(digits));
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? f : "." + f;
}

}  // namespace

Time Now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return Time{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
}

std::string FormatRFC3339(Time t) {
  Parts p = split(t, true);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", p.tm.tm_year + 1900,
                                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min,
                                p.tm.tm_sec, fraction(p.nanos, 9));
  // tm_gmtoff is the zone's offset east of UTC in seconds, as filled in by localtime_r.
  long off = p.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // For example, off -19800 gives "-05:30". Any leftover seconds of an offset are dropped.
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatStored(Time t) {
  Parts p = split(t, false);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.nanos);
}

Result<Time> ParseStored(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
  static const Error bad = Error::New("invalid stored time");
  // The length and separators are checked before any digit is read, so every later index is in
  // range.
  if (s.size() != 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.' || s[29] != 'Z') {
    return Error::New(fmt::format("invalid stored time \"{}\"", s));
  }
  // Accepts only ASCII digits, so a sign or a space inside a field fails the parse.
  auto num = [&](std::size_t pos, std::size_t len, std::int64_t* out) {
    std::int64_t v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  std::int64_t y, mo, d, h, mi, se, ns;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &se) || !num(20, 9, &ns)) {
    return bad;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(se);
  // timegm reads the fields as UTC, which matches the stored form's "Z".
  std::time_t secs = timegm(&tm);
  std::int64_t total;
  // Seconds times 10^9 plus the fraction must fit in int64, which covers roughly the years 1677 to
  // 2262. Outside that range the parse fails instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), kSecond, &total) ||
      __builtin_add_overflow(total, ns, &total)) {
    return Error::New(fmt::format("stored time \"{}\" out of range", s));
  }
  return Time{total};
}

std::string FormatLocalMillis(Time t) {
  Parts p = split(t, true);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     fraction(p.nanos, 3));
}

std::string FormatLogStamp(Time t) {
  Parts p = split(t, true);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

}  // namespace runbolt::model
