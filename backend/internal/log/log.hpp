#pragma once
// The process log: standard error, "YYYY/MM/DD HH:MM:SS message\n", one write per entry; entries
// from different threads never interleave.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace runbolt::log {

void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the entry and ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Text that came from a request, made safe to write into a log line. Each byte of a C0 control
// (0x00-0x1F), of DEL (0x7F), of a C1 control (U+0080-U+009F in UTF-8) and each byte that is not
// part of well-formed UTF-8 is written as "\x" and two lower-case hex digits; everything else
// (printable ASCII, well-formed UTF-8) is copied. A backslash is copied as it is.
// When the result would pass max_bytes, it ends after the last whole character or escape that
// fits and "...[N more bytes]" follows, N the count of input bytes left out. Safe from any thread.
std::string Escape(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// Tests may redirect the log to another descriptor.
void SetFd(int fd);

// Writes all of data to fd, retrying short writes; gives up silently on an error. The other
// logs of the process (statement log, Recovery's report) write their entries with it too.
void WriteAll(int fd, std::string_view data);

}  // namespace runbolt::log
