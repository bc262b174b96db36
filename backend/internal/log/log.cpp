#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace runbolt::log {
namespace {

// Each entry is one write. Entries of up to PIPE_BUF bytes are written side by side: the kernel
// never interleaves such a write with another on a pipe, and serialises writes to one file.
// A longer entry (a panic report with its stack) could be split in a pipe, so it is written
// alone. Request threads therefore never queue behind each other just to log a line.
std::shared_mutex mu;
int out_fd = STDERR_FILENO;

// The time prefix changes once a second; each thread formats it only then.
const std::string& stamp() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    text = buf;
    last = now;
  }
  return text;
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Print(std::string_view message) {
  std::string entry;
  entry.reserve(20 + message.size() + 1);
  entry.append(stamp()).append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  if (entry.size() <= PIPE_BUF) {
    std::shared_lock lock(mu);
    WriteAll(out_fd, entry);
  } else {
    std::lock_guard lock(mu);
    WriteAll(out_fd, entry);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void SetFd(int fd) {
  std::lock_guard lock(mu);
  out_fd = fd;
}

}  // namespace runbolt::log
