#pragma once
// Per-client request counting on the API. A client's run lasts while its successive requests
// are at most `window` apart; within a run, requests past `limit` are refused with 429.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "router/context.hpp"

namespace runbolt::middleware {

using std::chrono::nanoseconds;

// A reading of the monotonic clock (nanoseconds from an arbitrary origin).
using MonoClock = std::function<nanoseconds()>;
// Blocks for the given time (the sweep's wait).
using Sleeper = std::function<void(nanoseconds)>;

// std::chrono::steady_clock.
nanoseconds monoNow();

// Time between two sweeps, and before the first.
inline constexpr nanoseconds kSweepInterval = std::chrono::seconds(600);

struct visitor {
  std::int64_t count = 0;  // requests in the current run, refused ones included
  nanoseconds lastSeen{};  // monotonic reading of the latest counted request
};

class rateLimiter {
 public:
  // A limiter with an empty table. It starts no task of its own (newRateLimiter does); tests
  // drive it with their own clock and call sweep() directly.
  rateLimiter(std::int64_t limit, nanoseconds window, MonoClock clock = monoNow,
              Sleeper sleep = nullptr);
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  // Counts one request for `ip`; true when it may pass.
  bool allow(const std::string& ip);
  // The sweep task: waits kSweepInterval, then sweeps, forever.
  [[noreturn]] void cleanup();
  // One sweep: removes every entry idle for more than twice `window`.
  void sweep();
  // Number of entries in the table.
  std::size_t size();

 private:
  std::unordered_map<std::string, visitor> visitors;
  std::mutex mu;
  std::int64_t limit;
  nanoseconds window;
  MonoClock clock_;
  Sleeper sleep_;
};

// A limiter on the monotonic clock with its sweep task running on a detached thread of its own
// (which holds a reference, so the limiter lives as long as the process).
std::shared_ptr<rateLimiter> newRateLimiter(std::int64_t limit, nanoseconds window);

// The process-wide limiters: 60 API requests per run, 10 creations per run, window 60 s. Both
// exist, with their sweep tasks, before main runs.
rateLimiter& generalLimiter();
rateLimiter& createLimiter();

// Middleware: counts the request under clientAddress(ctx) (process-wide trusted proxies) and
// continues, or stops the chain with 429 {"error":"rate limit exceeded"}. The limiter must
// outlive the handler.
router::Handler RateLimit(rateLimiter& limiter);

}  // namespace runbolt::middleware
