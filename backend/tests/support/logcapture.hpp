#pragma once
// Test support shared by the unit tests of every package: what a log writes, captured in a
// temporary file and read back. Used on the test's own thread; writers may be any thread.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/log.hpp"

namespace runbolt::testsupport {

// A temporary file standing in for a log's descriptor; text() reads back all written so far.
class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(file_); }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  int fd() const { return fileno(file_); }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd(), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// The process log sent to a captured file for the life of the object.
class ProcessLogCapture : public CapturedFile {
 public:
  ProcessLogCapture() { log::SetFd(fd()); }
  ~ProcessLogCapture() { log::SetFd(STDERR_FILENO); }
};

}  // namespace runbolt::testsupport
