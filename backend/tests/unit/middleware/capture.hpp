#pragma once
// Test helper: a temporary file standing in for a log descriptor, read back after the test.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace runbolt::middleware {

// Captures what is written to a descriptor during a test.
class Capture {
 public:
  Capture() {
    char name[] = "/tmp/rbcapXXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
  }
  ~Capture() { close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
};

}  // namespace runbolt::middleware
