#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace runbolt::log {
namespace {

std::mutex mu;
int out_fd = STDERR_FILENO;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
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
  std::string entry = stamp();
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(mu);
  WriteAll(out_fd, entry);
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
