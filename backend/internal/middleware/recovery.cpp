/*
 * Catches whatever the rest of the handler chain throws, writes a red report to report_fd and
 * stops the chain. A dropped connection is reported briefly with a masked dump of the request; any
 * other failure with a stack trace, plus a 500 when nothing has been sent yet. MaskedRequestDump
 * hides token query values and the Authorization header before anything is logged.
 */
#include "middleware/recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ascii/ascii.hpp"
#include "log/log.hpp"
#include "model/time.hpp"
#include "router/query.hpp"

namespace runbolt::middleware {
namespace {

// Guards report_fd and keeps entries from concurrent threads from interleaving.
std::mutex report_mu;
int report_fd = STDERR_FILENO;

void report(const std::string& message) {
  // Recovery's own logger: prefix "\n\n\x1b[31m", then the date and time, then the message.
  std::string entry = "\n\n\x1b[31m" + model::FormatLogStamp(model::Now()) + " " + message;
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(report_mu);
  log::WriteAll(report_fd, entry);
}

// Masks the value of every `token` pair of a query ("token=*").
std::string maskQuery(std::string_view query) {
  std::string out;
  std::size_t i = 0;
  // `<=` runs once more after the last '&', so a trailing '&' or an empty query keeps its shape:
  // "a&" stays "a&".
  while (i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(i, amp - i);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (i > 0) out.push_back('&');
    auto name = router::Unescape(key, true);
    // The key is compared after router::Unescape but written back as sent; a bare "token" without
    // '=' is left unchanged.
    if (eq != std::string_view::npos && name && *name == "token") {
      out.append(key).append("=*");
    } else {
      out.append(pair);
    }
    i = amp + 1;
  }
  return out;
}

}  // namespace

void SetRecoveryFd(int fd) {
  std::lock_guard lock(report_mu);
  report_fd = fd;
}

bool IsBrokenConnection(const std::exception& e) {
  // Only Boost or standard system errors count, and only by their lowercased message text.
  bool system = dynamic_cast<const boost::system::system_error*>(&e) != nullptr ||
                dynamic_cast<const std::system_error*>(&e) != nullptr;
  if (!system) return false;
  std::string text = ascii::Lower(e.what());
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

std::string MaskedRequestDump(const router::Request& req) {
  std::string target = req.target;
  if (auto q = target.find('?'); q != std::string::npos) {
    target = target.substr(0, q + 1) + maskQuery(std::string_view(target).substr(q + 1));
  }
  std::string out = fmt::format("{} {} HTTP/{}.{}", log::Escape(req.method), log::Escape(target),
                                req.version / 10, req.version % 10);
  for (const auto& h : req.headers) {
    out += "\r\n";
    out += log::Escape(h.name);
    if (ascii::IEquals(h.name, "Authorization")) {
      out += ": *";
    } else {
      out += ": " + log::Escape(h.value);
    }
  }
  return out + "\r\n\r\n";
}

router::Handler Recovery() {
  return [](router::Context& ctx) {
    std::string failure;
    bool broken = false;
    try {
      ctx.next();
      return;
    } catch (const std::exception& e) {
      // The text of a failure may quote what the request sent.
      failure = log::Escape(e.what());
      broken = IsBrokenConnection(e);
    } catch (...) {
      failure = "unknown failure";
    }
    // A dropped connection gets no stack trace and nothing written to it.
    if (broken) {
      report(fmt::format("{}\n{}{}", failure, MaskedRequestDump(ctx.request()), "\x1b[0m"));
      ctx.addError(failure);
      ctx.abort();
      return;
    }
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    model::Time now = model::Now();
    std::string stamp = model::FormatLogStamp(now);
    stamp.replace(10, 1, " - ");
    // "\x1b[0m" ends the red that report's prefix starts.
    report(fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", stamp, failure, stack.str(),
                       "\x1b[0m"));
    // A status can only be set while nothing has been sent; otherwise the chain is just stopped.
    if (!ctx.written()) {
      ctx.status(500);
      ctx.writeHeaderNow();
    }
    ctx.abort();
  };
}

}  // namespace runbolt::middleware
