#pragma once
// Instants: wall-clock times with nanosecond resolution. They are kept as nanoseconds since the
// Unix epoch and shown in the server's local zone.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace runbolt::model {

struct Time {
  std::int64_t ns = 0;  // nanoseconds since 1970-01-01T00:00:00Z
  friend auto operator<=>(const Time&, const Time&) = default;
};

constexpr std::int64_t kSecond = 1'000'000'000;

// Reads the system's wall clock.
Time Now();

// A settable source of "now" for code that tests drive.
using Clock = std::function<Time()>;

// RFC 3339 in the local zone: YYYY-MM-DDTHH:MM:SS[.fraction]Z|+hh:mm|-hh:mm, with up to nine
// fraction digits and trailing zeros dropped; "Z" when the offset is zero.
std::string FormatRFC3339(Time t);

// The stored form: fixed-width UTC text with nine fraction digits,
// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", whose text order is time order in every zone.
std::string FormatStored(Time t);
Result<Time> ParseStored(std::string_view s);

// Local date and time with up to three fraction digits, trailing zeros dropped:
// "YYYY-MM-DD HH:MM:SS[.fff]" (used by the statement log).
std::string FormatLocalMillis(Time t);

// Local "YYYY/MM/DD HH:MM:SS" (the log line prefix).
std::string FormatLogStamp(Time t);

}  // namespace runbolt::model
