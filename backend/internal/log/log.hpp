#pragma once
// The process log: standard error, "YYYY/MM/DD HH:MM:SS message\n", one write per entry; entries
// from different threads never interleave.
#include <fmt/format.h>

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

// Tests may redirect the log to another descriptor.
void SetFd(int fd);

// Writes all of data to fd, retrying short writes; gives up silently on an error. The other
// logs of the process (statement log, Recovery's report) write their entries with it too.
void WriteAll(int fd, std::string_view data);

}  // namespace runbolt::log
