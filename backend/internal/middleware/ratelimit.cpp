#include "middleware/ratelimit.hpp"

#include <thread>

#include "middleware/clientaddr.hpp"

namespace runbolt::middleware {

nanoseconds monoNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

rateLimiter::rateLimiter(std::int64_t limit, nanoseconds window, MonoClock clock, Sleeper sleep)
    : limit(limit),
      window(window),
      clock_(std::move(clock)),
      sleep_(sleep ? std::move(sleep)
                   : Sleeper([](nanoseconds d) { std::this_thread::sleep_for(d); })) {}

bool rateLimiter::allow(const std::string& ip) {
  std::lock_guard lock(mu);
  const nanoseconds now = clock_();
  auto [it, inserted] = visitors.try_emplace(ip, visitor{1, now});
  if (inserted) return true;
  visitor& v = it->second;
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

void rateLimiter::sweep() {
  std::lock_guard lock(mu);
  const nanoseconds now = clock_();
  std::erase_if(visitors, [&](const auto& kv) { return now - kv.second.lastSeen > 2 * window; });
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
      ctx.abortWithJSON(429, {{"error", std::string("rate limit exceeded")}});
      return;
    }
    ctx.next();
  };
}

}  // namespace runbolt::middleware
