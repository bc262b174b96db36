#include "middleware/ratelimit.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <thread>

#include "middleware/clientaddr.hpp"

namespace runbolt::middleware {

nanoseconds monoNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

rateLimiter::rateLimiter(std::int64_t limit, nanoseconds window, MonoClock clock, Sleeper sleep,
                         std::size_t max_visitors)
    : limit(limit),
      window(window),
      maxVisitors(std::max<std::size_t>(max_visitors, 1)),
      clock_(std::move(clock)),
      sleep_(sleep ? std::move(sleep)
                   : Sleeper([](nanoseconds d) { std::this_thread::sleep_for(d); })) {}

std::size_t rateLimiter::dropIdle(nanoseconds now, nanoseconds idle) {
  std::size_t dropped = 0;
  while (!visitors.empty() && now - visitors.front().v.lastSeen > idle) {
    visitors.pop_front();
    ++dropped;
  }
  return dropped;
}

bool rateLimiter::allow(const std::string& ip) {
  std::lock_guard lock(mu);
  const nanoseconds now = clock_();
  auto& byIP = visitors.get<1>();
  if (const auto it = byIP.find(ip); it != byIP.end()) {
    visitors.relocate(visitors.end(), visitors.project<0>(it));
    visitor& v = it->v;
    // A gap of exactly `window` still continues the run.
    if (now - v.lastSeen <= window) {
      ++v.count;
      v.lastSeen = now;
      return v.count <= limit;
    }
    v.count = 1;
    v.lastSeen = now;
    return true;
  }
  if (visitors.size() >= maxVisitors) {
    // Each entry is dropped once at most, so over many calls this stays constant work per call.
    dropIdle(now, window);
    if (visitors.size() >= maxVisitors) visitors.pop_front();
  }
  visitors.push_back(entry{ip, visitor{1, now}});
  return true;
}

void rateLimiter::sweep() {
  {
    std::lock_guard lock(mu);
    if (dropIdle(clock_(), 2 * window) == 0) return;
    // The hash index never gives buckets back by itself: after a flood of clients has gone,
    // a table sized for the flood is rebuilt at the size of what is left.
    auto& byIP = visitors.get<1>();
    if (byIP.bucket_count() > 4 * std::max<std::size_t>(visitors.size(), 64)) {
      table rest;
      for (const entry& e : visitors) rest.push_back(e);
      visitors.swap(rest);
    }
  }
#ifdef __GLIBC__
  // The freed entries lie all over the heap, below entries still in use, so free() alone hands
  // little back; malloc_trim also returns the whole free pages inside the heap.
  malloc_trim(0);
#endif
}

void rateLimiter::cleanup() {
  for (;;) {
    sleep_(kSweepInterval);
    sweep();
  }
}

std::size_t rateLimiter::size() {
  std::lock_guard lock(mu);
  return visitors.size();
}

std::size_t rateLimiter::buckets() {
  std::lock_guard lock(mu);
  return visitors.get<1>().bucket_count();
}

std::shared_ptr<rateLimiter> newRateLimiter(std::int64_t limit, nanoseconds window) {
  auto l = std::make_shared<rateLimiter>(limit, window);
  std::thread([l] { l->cleanup(); }).detach();
  return l;
}

rateLimiter& generalLimiter() {
  static const std::shared_ptr<rateLimiter> l = newRateLimiter(60, std::chrono::seconds(60));
  return *l;
}

rateLimiter& createLimiter() {
  static const std::shared_ptr<rateLimiter> l = newRateLimiter(10, std::chrono::seconds(60));
  return *l;
}

namespace {
// Both process-wide limiters, and their sweep tasks, come into being before main runs.
[[maybe_unused]] const bool limitersReady = (generalLimiter(), createLimiter(), true);
}  // namespace

router::Handler RateLimit(rateLimiter& limiter) {
  return [&limiter](router::Context& ctx) {
    if (!limiter.allow(clientAddress(ctx))) {
      ctx.abortWithJSON(429, json::ErrorBody("rate limit exceeded"));
      return;
    }
    ctx.next();
  };
}

}  // namespace runbolt::middleware
