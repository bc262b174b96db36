// The limiter's table at its bound: entries idle for more than the window go first, then the one
// seen longest ago; the counts of the others carry on. A sweep gives the table's memory back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "middleware/ratelimit.hpp"

namespace runbolt::middleware {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  nanoseconds now{1'000'000s};  // an arbitrary origin
  MonoClock fn() {
    return [this] { return now; };
  }
};

// The answers to `n` more requests of one client.
std::vector<bool> answers(rateLimiter& l, const std::string& ip, int n) {
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) out.push_back(l.allow(ip));
  return out;
}

using V = std::vector<bool>;

TEST(LimiterBound, IdleOverTheWindowGoFirstThenTheLongestIdle) {
  FakeClock clock;
  rateLimiter l(3, 60s, clock.fn(), nullptr, 4);
  ASSERT_EQ(answers(l, "b", 3), V(3, true));  // at the limit
  clock.now += 30s;
  ASSERT_EQ(answers(l, "c", 3), V(3, true));  // at the limit
  ASSERT_EQ(answers(l, "d", 1), V(1, true));
  ASSERT_EQ(answers(l, "a", 2), V(2, true));
  ASSERT_EQ(l.size(), 4u);  // full; least recently seen first: b c d a

  clock.now += 31s;  // b idle 61 s, the others 31 s
  EXPECT_TRUE(l.allow("e"));
  // Only b was over the window, and room enough: c, d, a and e remain.
  EXPECT_EQ(l.size(), 4u);
  // The table is full and nobody is over the window: the next new client pushes out c, the
  // longest idle. c then starts a new run early: had it stayed, its 4th request would be refused.
  EXPECT_TRUE(l.allow("f"));
  EXPECT_EQ(l.size(), 4u);    // d a e f
  EXPECT_TRUE(l.allow("c"));  // pushes out d in turn: a e f c
  // The others carry on with their counts.
  EXPECT_EQ(answers(l, "a", 2), (V{true, false}));
  EXPECT_EQ(answers(l, "e", 3), (V{true, true, false}));
  EXPECT_EQ(answers(l, "f", 3), (V{true, true, false}));
  EXPECT_EQ(answers(l, "c", 3), (V{true, true, false}));
  EXPECT_EQ(l.size(), 4u);
}

TEST(LimiterBound, EveryEntryOverTheWindowGoesAtOnce) {
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn(), nullptr, 100);
  for (int i = 0; i < 100; ++i) l.allow("old" + std::to_string(i));
  clock.now += 1s;
  l.allow("old0");  // seen again: stays
  clock.now += 60s;
  l.allow("new");
  EXPECT_EQ(l.size(), 2u);
  // old0 kept its run: 58 more pass, then it is refused.
  EXPECT_EQ(answers(l, "old0", 59), [] {
    V v(58, true);
    v.push_back(false);
    return v;
  }());
}

// A sender of endless new addresses keeps the table at its bound, and a client it pushes out
// only ever restarts its run; it is never refused for it.
TEST(LimiterBound, FloodOfNewClientsKeepsTheBound) {
  FakeClock clock;
  rateLimiter l(1, 60s, clock.fn(), nullptr, 1000);
  EXPECT_TRUE(l.allow("victim"));
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_TRUE(l.allow("flood" + std::to_string(i)));
    ASSERT_LE(l.size(), 1000u);
    clock.now += 1ms;
  }
  EXPECT_EQ(l.size(), 1000u);
  // The latest 1000 are kept with their counts; the victim was pushed out and starts afresh.
  EXPECT_FALSE(l.allow("flood19999"));
  EXPECT_FALSE(l.allow("flood19001"));
  EXPECT_TRUE(l.allow("victim"));
}

TEST(LimiterBound, SweepGivesTheTableBack) {
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn(), nullptr, 200'000);
  const std::size_t empty = l.buckets();
  for (int i = 0; i < 100'000; ++i) l.allow("2001:db8:" + std::to_string(i) + "::/64");
  const std::size_t flooded = l.buckets();
  ASSERT_GE(flooded, 100'000u);
  clock.now += 61s;
  l.allow("stays");
  clock.now += 60s;  // the flood idle 121 s, "stays" 60 s: its run goes on
  l.sweep();
  EXPECT_EQ(l.size(), 1u);
  EXPECT_LE(l.buckets(), std::max<std::size_t>(empty, 1024)) << "of " << flooded;
  // The kept entry keeps its run.
  EXPECT_EQ(answers(l, "stays", 60), [] {
    V v(59, true);
    v.push_back(false);
    return v;
  }());
  // A sweep that removes nothing leaves the table as it is.
  const std::size_t before = l.buckets();
  l.sweep();
  EXPECT_EQ(l.buckets(), before);
}

}  // namespace
}  // namespace runbolt::middleware
