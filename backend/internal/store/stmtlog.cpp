/*
 * Writes the statement log. A caller reads Start() before running a statement and passes that
 * reading to Finish afterwards, which computes the elapsed time and writes an entry only for a
 * failure or for a run longer than the slow threshold. The entry text comes from FailedMessage or
 * SlowMessage, with the SQL rendered by Inline. writeEntry then adds a line break and a timestamp
 * and sends the whole entry in one WriteAll call under write_mu. The output descriptor, the
 * threshold and the clock sit in atomics that the testing setters replace, so tests redirect
 * output and drive time without any lock.
 */
#include "store/stmtlog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "log/log.hpp"
#include "store/testing.hpp"

namespace runbolt::store {
namespace {

// Nanoseconds in a millisecond; every duration in this file is in nanoseconds.
constexpr std::int64_t kMillisecond = 1'000'000;

std::atomic<int> log_fd{STDOUT_FILENO};
std::atomic<std::int64_t> slow_threshold_ns{200 * kMillisecond};
// When set, Start calls this function instead of reading the steady clock.
std::atomic<testing::MonotonicClock> clock_override{nullptr};
std::mutex write_mu;

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The threshold as a duration text: "200ms", "2s", "1500us".
std::string durationText(std::int64_t ns) {
  // Picks the largest unit that divides evenly: 200000000 gives "200ms" and 1500000 gives
  // "1500µs". Zero skips every branch and prints "0ns".
  if (ns != 0 && ns % model::kSecond == 0) return fmt::format("{}s", ns / model::kSecond);
  if (ns != 0 && ns % kMillisecond == 0) return fmt::format("{}ms", ns / kMillisecond);
  if (ns != 0 && ns % 1000 == 0) return fmt::format("{}µs", ns / 1000);
  return fmt::format("{}ns", ns);
}

std::string rowsText(std::optional<std::int64_t> rows) {
  return rows ? std::to_string(*rows) : std::string("-");
}

std::string location(const std::source_location& loc) {
  return fmt::format("{}:{}", loc.file_name(), loc.line());
}

void writeEntry(std::string_view message) {
  // Each entry opens with "\r\n" so it starts on a fresh line, and gets a trailing newline only if
  // the message lacks one.
  std::string entry = "\r\n";
  entry += model::FormatLogStamp(model::Now());
  entry += ' ';
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  // The lock covers only the write, after formatting, so threads build entries in parallel while
  // whole entries still never interleave.
  std::lock_guard lock(write_mu);
  log::WriteAll(log_fd.load(), entry);
}

}  // namespace

namespace testing {

void SetStatementLogFd(int fd) { log_fd.store(fd); }
void SetSlowThreshold(std::int64_t ns) { slow_threshold_ns.store(ns); }
void SetMonotonicClock(MonotonicClock clock) { clock_override.store(clock); }

}  // namespace testing

namespace stmtlog {

std::string Inline(std::string_view sql, std::span<const Value> values) {
  std::string out;
  out.reserve(sql.size() + 64);
  std::size_t next = 0;
  char quote = 0;
  // quote holds the opening quote character while inside a quoted literal or identifier, so a '?'
  // there is copied as is. With values {7}, "a = '?' AND b = ?" becomes "a = '?' AND b = 7".
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    // Markers beyond the last value stay as '?', and values beyond the last marker are ignored.
    if (c != '?' || next >= values.size()) {
      out += c;
      continue;
    }
    const Value& v = values[next++];
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      // Text values come from requests (an id from the path, a script's content).
      out += '"';
      for (char t : log::Escape(*text)) {
        // After log::Escape, each double quote gets a backslash so a value cannot close the
        // surrounding quotes early.
        if (t == '"') out += '\\';
        out += t;
      }
      out += '"';
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*n);
    } else {
      out += '"';
      // Instants are shown as local date and time for reading; BindValues binds a different,
      // stored form.
      out += model::FormatLocalMillis(std::get<model::Time>(v));
      out += '"';
    }
  }
  return out;
}

std::int64_t Start() {
  testing::MonotonicClock c = clock_override.load();
  // Start and Finish both read through here, so elapsed times stay consistent while a test clock
  // is installed.
  return c != nullptr ? c() : steadyNow();
}

std::string FailedMessage(const std::source_location& loc, std::string_view error,
                          std::int64_t elapsed_ns, std::optional<std::int64_t> rows,
                          std::string_view sql) {
  // Elapsed time is printed in milliseconds with three decimals (1234567 ns gives "[1.235ms]"),
  // and the parts are separated by terminal colour escape sequences.
  return fmt::format(
      "\x1b[31;1m{} \x1b[35;1m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m {}",
      location(loc), error, static_cast<double>(elapsed_ns) / 1e6, rowsText(rows), sql);
}

std::string SlowMessage(const std::source_location& loc, std::int64_t elapsed_ns,
                        std::optional<std::int64_t> rows, std::string_view sql) {
  return fmt::format(
      "\x1b[32m{} \x1b[33mSLOW SQL >= {}\n\x1b[0m\x1b[31;1m[{:.3f}ms] \x1b[33m[rows:{}]\x1b[35m "
      "{}\x1b[0m",
      location(loc), durationText(slow_threshold_ns.load()), static_cast<double>(elapsed_ns) / 1e6,
      rowsText(rows), sql);
}

void Finish(const std::source_location& loc, std::int64_t start, const Error& err,
            std::optional<std::int64_t> rows, std::string_view sql, std::span<const Value> values) {
  // Finish uses Start as its clock, so the end reading comes from the same source as start.
  std::int64_t elapsed = Start() - start;
  if (err) {
    writeEntry(FailedMessage(loc, log::Escape(err.text()), elapsed, rows, Inline(sql, values)));
  } else if (elapsed > slow_threshold_ns.load()) {
    writeEntry(SlowMessage(loc, elapsed, rows, Inline(sql, values)));
  }
}

}  // namespace stmtlog
}  // namespace runbolt::store
