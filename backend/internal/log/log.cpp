#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ascii/ascii.hpp"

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

// The length of the well-formed UTF-8 sequence (Unicode table 3-7) that starts s, 0 when s does
// not start with one; by hand because a validator is all that is needed, not a converter.
std::size_t utf8Length(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong forms
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;  // no overlong forms
    if (b == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return n;
}

void appendHex(std::string& out, unsigned char b) {
  constexpr const char* kDigits = ascii::kLowerHexDigits;
  const char esc[4] = {'\\', 'x', kDigits[b >> 4], kDigits[b & 15]};
  out.append(esc, 4);
}

}  // namespace

std::string Escape(std::string_view text, std::size_t max_bytes) {
  // The common case, a short path of printable ASCII, is copied as it is.
  if (text.size() <= max_bytes &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The next unit: `len` input bytes, copied or each escaped.
    std::size_t len = 1;
    bool escape = b < 0x20 || b == 0x7f;
    if (b >= 0x80) {
      len = utf8Length(text.substr(i));
      if (len == 0) {
        len = 1;
        escape = true;
      } else if (b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        escape = true;  // a C1 control
      }
    }
    const std::size_t width = escape ? 4 * len : len;
    if (out.size() + width > max_bytes) {
      out.append("...[").append(std::to_string(text.size() - i)).append(" more bytes]");
      return out;
    }
    if (escape) {
      for (std::size_t k = 0; k < len; ++k) appendHex(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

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
