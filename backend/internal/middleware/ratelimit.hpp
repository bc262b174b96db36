#pragma once
// Per-client request counting on the API. A client's run lasts while its successive requests
// are at most `window` apart; within a run, requests past `limit` are refused with 429.
//
// The table of clients is bounded (kMaxVisitors entries by default). At the bound, before a new
// client is counted, the entries idle for more than `window` go first: they can no longer change
// an answer, since such a client starts a new run at 1 either way. If the table is still full,
// the entry seen longest ago goes: that client restarts its run early, which at worst lets it
// through a little sooner. Refusing new clients instead would let one sender of many addresses
// lock every other client out.
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// Entries a limiter's table holds at most, unless its constructor is given another bound.
inline constexpr std::size_t kMaxVisitors = 100'000;

struct visitor {
  std::int64_t count = 0;  // requests in the current run, refused ones included
  nanoseconds lastSeen{};  // monotonic reading of the latest counted request
};

class rateLimiter {
 public:
  // A limiter with an empty table of at most max_visitors entries (at least 1). It starts no
  // task of its own (newRateLimiter does); tests drive it with their own clock and call sweep()
  // directly. The clock must never go back.
  rateLimiter(std::int64_t limit, nanoseconds window, MonoClock clock = monoNow,
              Sleeper sleep = nullptr, std::size_t max_visitors = kMaxVisitors);
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  // Counts one request for `ip`; true when it may pass. A known client costs one hash lookup
  // and constant work; a new one at the bound also the entries dropped to make room.
  bool allow(const std::string& ip);
  // The sweep task: waits kSweepInterval, then sweeps, forever.
  [[noreturn]] void cleanup();
  // One sweep: removes every entry idle for more than twice `window`, then gives the memory
  // they held back to the system.
  void sweep();
  // Number of entries in the table.
  std::size_t size();
  // Number of buckets of the table's hash index (tests see it shrink after a sweep).
  std::size_t buckets();

 private:
  struct entry {
    std::string ip;
    mutable visitor v;  // not part of the key, so it may change in place
  };
  // Entries in the order they were last seen, least recently first, with a hash index by ip.
  // Every counted request moves its entry to the back, so the front is the longest idle.
  using table = boost::multi_index_container<
      entry,
      boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
                                     boost::multi_index::hashed_unique<boost::multi_index::member<
                                         entry, std::string, &entry::ip>>>>;

  // Drops entries from the front that are idle for more than `idle`.
  std::size_t dropIdle(nanoseconds now, nanoseconds idle);

  table visitors;
  std::mutex mu;
  std::int64_t limit;
  nanoseconds window;
  std::size_t maxVisitors;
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
