// Connection bookkeeping: deadlines by phase on a made-up clock, the order in which connections
// give way under descriptor pressure, the client key of a peer address, the per-client counter,
// and the connection settings read from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "httpd/connections.hpp"
#include "httpd/server.hpp"

namespace runbolt::httpd {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionTable::Phase;
using TimePoint = ConnectionTable::TimePoint;

// Table entry carrying a name so the sweep and shed callbacks can report what they closed; the
// table hands back Entry&, which the helpers cast down to Conn.
struct Conn : ConnectionTable::Entry {
  explicit Conn(std::string n) : name(std::move(n)) {}
  std::string name;
};

const ConnectionTable::Timeouts kTimeouts{10s, 20s, 30s, 40s};  // header, body, write, idle

// Offsets from a base 1000 s past the clock's epoch, so at(0s) is an ordinary time and every
// argument reads as seconds since the test began.
TimePoint at(std::chrono::seconds s) { return TimePoint{} + 1000s + s; }

class TableTest : public ::testing::Test {
 protected:
  // A fresh table for each test, built with the four timeouts above.
  ConnectionTable table{kTimeouts};

  // Collects the names of the connections the sweep closes. Each must already be out of the table
  // (phase kNone) when the callback runs, which is also why table.size() falls.
  std::vector<std::string> sweep(TimePoint now) {
    std::vector<std::string> closed;
    table.sweep(now, [&](ConnectionTable::Entry& e) {
      EXPECT_EQ(e.phase(), Phase::kNone);
      closed.push_back(static_cast<Conn&>(e).name);
    });
    return closed;
  }
  // Asks the table to give up at most n connections and returns their names in the order they were
  // shed.
  std::vector<std::string> shed(std::size_t n) {
    std::vector<std::string> closed;
    table.shed(n, [&](ConnectionTable::Entry& e) { closed.push_back(static_cast<Conn&>(e).name); });
    return closed;
  }
};

// Every connection starts as kNew at 0 s, which gives these deadlines: kNew and kHeader at 10 s,
// kBody at 20 s, kWrite at 30 s, kIdle at 40 s, and none for kHandler. header reaches kHeader
// through kIdle, so its 10 s counts from that entry.
TEST_F(TableTest, EachPhaseHasItsDeadline) {
  Conn fresh("fresh"), idle("idle"), header("header"), body("body"), write("write"),
      handler("handler");
  for (Conn* c : {&fresh, &idle, &header, &body, &write, &handler})
    table.enter(*c, Phase::kNew, at(0s));
  table.enter(idle, Phase::kIdle, at(0s));
  table.enter(header, Phase::kIdle, at(0s));
  table.enter(header, Phase::kHeader, at(0s));
  table.enter(body, Phase::kBody, at(0s));
  table.enter(write, Phase::kWrite, at(0s));
  table.enter(handler, Phase::kHandler, at(0s));
  EXPECT_EQ(table.size(), 6u);

  struct Step {
    std::chrono::seconds now;
    std::vector<std::string> closed;
  } steps[] = {
      {9s, {}},         {10s, {"fresh", "header"}},  // a deadline is missed when it is reached
      {19s, {}},        {20s, {"body"}},
      {30s, {"write"}}, {39s, {}},
      {40s, {"idle"}},  {10000s, {}},  // a handler takes as long as it takes
  };
  for (const auto& s : steps) {
    auto closed = sweep(at(s.now));
    // Sorted because the order inside one sweep is not under test here.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, s.closed) << "at " << s.now.count() << " s";
  }
  // Only handler is left, since its phase has no deadline, so it has to leave explicitly.
  EXPECT_EQ(table.size(), 1u);
  table.leave(handler);
  EXPECT_EQ(table.size(), 0u);
}

// first goes from kNew to kHeader at 8 s and is still closed at 10 s, because it keeps its accept
// time. later goes through kIdle, so entering kHeader at 30 s gives a deadline of 30 + 10 = 40 s.
TEST_F(TableTest, NewConnectionsHeaderDeadlineRunsFromAccept) {
  Conn first("first"), later("later");
  table.enter(first, Phase::kNew, at(0s));
  table.enter(first, Phase::kHeader, at(8s));  // first byte late: the clock started at accept
  table.enter(later, Phase::kNew, at(0s));
  table.enter(later, Phase::kIdle, at(1s));     // done with its first request
  table.enter(later, Phase::kHeader, at(30s));  // the next one's clock starts at its first byte
  EXPECT_EQ(sweep(at(10s)), std::vector<std::string>{"first"});
  EXPECT_EQ(sweep(at(39s)), std::vector<std::string>{});
  EXPECT_EQ(sweep(at(40s)), std::vector<std::string>{"later"});
}

TEST_F(TableTest, ProgressStartsTheDeadlineAfresh) {
  Conn reader("reader"), writer("writer"), stalled("stalled");
  for (Conn* c : {&reader, &writer, &stalled}) table.enter(*c, Phase::kNew, at(0s));
  table.enter(reader, Phase::kBody, at(0s));
  table.enter(stalled, Phase::kBody, at(0s));
  table.enter(writer, Phase::kWrite, at(0s));
  // Progress every 5 s up to 60 s. reader's last progress gives 60 + 20 = 80 s and writer's gives
  // 60 + 30 = 90 s; stalled made none, so its 20 s deadline has already passed at the first sweep.
  for (int t = 5; t <= 60; t += 5) {
    table.progress(reader, at(std::chrono::seconds(t)));
    table.progress(writer, at(std::chrono::seconds(t)));
  }
  EXPECT_EQ(sweep(at(60s)), std::vector<std::string>{"stalled"});
  EXPECT_EQ(sweep(at(79s)), std::vector<std::string>{});
  EXPECT_EQ(sweep(at(80s)), std::vector<std::string>{"reader"});
  EXPECT_EQ(sweep(at(90s)), std::vector<std::string>{"writer"});
}

TEST_F(TableTest, ProgressOutsideBodyAndWriteChangesNothing) {
  Conn idle("idle");
  table.enter(idle, Phase::kNew, at(0s));
  table.enter(idle, Phase::kIdle, at(0s));
  // Progress in kIdle does not move the deadline, which stays at 0 + 40 s.
  table.progress(idle, at(30s));
  EXPECT_EQ(sweep(at(40s)), std::vector<std::string>{"idle"});
  // Calling progress and leave on an entry the sweep already removed must leave the table empty
  // and unchanged.
  table.progress(idle, at(50s));  // no longer in the table
  table.leave(idle);
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(TableTest, ShedsLongestIdleFirstThenOldestHeaderNeverBusyOnes) {
  // Idle between requests and new-and-silent are idle alike, ordered by how long; connections
  // in their header block come next, oldest first; body, answer and handler are never shed.
  Conn idle_old("idle@1"), fresh_mid("fresh@2"), idle_new("idle@4"), fresh_new("fresh@5"),
      header_old("header@3"), fresh_started("fresh-started@2.5"), header_new("header@6"),
      body("body"), write("write"), handler("handler");
  table.enter(idle_old, Phase::kNew, at(0s));
  table.enter(idle_old, Phase::kIdle, at(1s));
  table.enter(fresh_mid, Phase::kNew, at(2s));
  table.enter(fresh_started, Phase::kNew, at(2s));
  table.enter(fresh_started, Phase::kHeader, at(7s));
  table.enter(header_old, Phase::kNew, at(0s));
  table.enter(header_old, Phase::kIdle, at(0s));
  table.enter(header_old, Phase::kHeader, at(3s));
  table.enter(idle_new, Phase::kNew, at(0s));
  table.enter(idle_new, Phase::kIdle, at(4s));
  table.enter(fresh_new, Phase::kNew, at(5s));
  table.enter(header_new, Phase::kNew, at(0s));
  table.enter(header_new, Phase::kIdle, at(0s));
  table.enter(header_new, Phase::kHeader, at(6s));
  for (Conn* c : {&body, &write, &handler}) table.enter(*c, Phase::kNew, at(0s));
  table.enter(body, Phase::kBody, at(0s));
  table.enter(write, Phase::kWrite, at(0s));
  table.enter(handler, Phase::kHandler, at(0s));

  // Ordering by entry time: idle@1 (1 s) before fresh@2 (2 s). fresh-started went from kNew to
  // kHeader and sheds before header@3, so it keeps its accept time of 2 s, while headers that
  // followed kIdle count from their start at 3 s and 6 s.
  EXPECT_EQ(shed(2), (std::vector<std::string>{"idle@1", "fresh@2"}));
  EXPECT_EQ(shed(2), (std::vector<std::string>{"idle@4", "fresh@5"}));
  EXPECT_EQ(shed(100), (std::vector<std::string>{"fresh-started@2.5", "header@3", "header@6"}));
  EXPECT_EQ(shed(100), std::vector<std::string>{});
  // Only the three busy connections remain.
  EXPECT_EQ(table.size(), 3u);
  for (Conn* c : {&body, &write, &handler}) table.leave(*c);
}

TEST_F(TableTest, ManyConnectionsSweepInDeadlineOrder) {
  // A thousand idle connections entering a second apart: each sweep takes exactly those due.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 1000; ++i) {
    conns.push_back(std::make_unique<Conn>(std::to_string(i)));
    table.enter(*conns.back(), Phase::kNew, at(0s));
    table.enter(*conns.back(), Phase::kIdle, at(std::chrono::seconds(i)));
  }
  EXPECT_EQ(sweep(at(39s)).size(), 0u);
  // At 539 s, the idle deadlines i + 40 ≤ 539 hold for i = 0 to 499: 500 closures, returned in
  // deadline order.
  auto closed = sweep(at(40s + 499s));
  ASSERT_EQ(closed.size(), 500u);
  EXPECT_EQ(closed.front(), "0");
  EXPECT_EQ(closed.back(), "499");
  // Shedding then takes the survivor idle longest, which is 500.
  EXPECT_EQ(shed(1), std::vector<std::string>{"500"});
  EXPECT_EQ(table.size(), 499u);
  // Leaving entries that were already swept or shed is tolerated; the count goes from 499 to 0.
  for (auto& c : conns) table.leave(*c);
  EXPECT_EQ(table.size(), 0u);
}

// IPv4 addresses, IPv4-mapped ones included, key on the whole address; other IPv6 addresses key on
// their first 64 bits. So ::1 and ::2 share the all-zero /64 but do not match 0.0.0.1.
TEST(ClientKeyTest, PeersThatAreOneClient) {
  auto key = [](const char* text) { return clientKeyOf(boost::asio::ip::make_address(text)); };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // IPv4-mapped counts as IPv4
      {"192.0.2.1", "192.0.2.2", false},        // IPv4: each address on its own
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      {"::1", "0.0.0.1", false},            // a v6 /64 of zeros is not the IPv4 address 0.0.0.x
      {"::192.0.2.1", "192.0.2.1", false},  // IPv4-compatible is plain IPv6
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " vs " << c.b;
    if (c.same) {
      // Equal keys must hash equally so they land in the same hash-map slot.
      EXPECT_EQ(ClientKeyHash{}(key(c.a)), ClientKeyHash{}(key(c.b)));
    }
  }
}

// With a cap of 2 per client, a's third acquire fails while b is unaffected, and one release frees
// exactly one slot.
TEST(ClientCounterTest, CapsEachClientAndGivesSlotsBack) {
  ClientCounter counter(2);
  auto a = clientKeyOf(boost::asio::ip::make_address("192.0.2.1"));
  auto b = clientKeyOf(boost::asio::ip::make_address("2001:db8::1"));
  EXPECT_TRUE(counter.acquire(a));
  EXPECT_TRUE(counter.acquire(a));
  EXPECT_FALSE(counter.acquire(a));
  EXPECT_TRUE(counter.acquire(b));
  counter.release(a);
  EXPECT_TRUE(counter.acquire(a));
  counter.release(a);
  counter.release(a);
  counter.release(b);
  EXPECT_EQ(counter.clients(), 0u);  // no entry is left for a client with no connections
  counter.release(b);                // a stray release does not underflow
  // After the stray release b still gets exactly two slots, not three.
  EXPECT_TRUE(counter.acquire(b));
  EXPECT_TRUE(counter.acquire(b));
  EXPECT_FALSE(counter.acquire(b));
}

// Timeouts are plain decimal seconds: digits with an optional point, either side of which may be
// empty but not both. Zero, signs, exponents, inf, nan, units, spaces, hex and values above
// 1000000000 s are refused with one fixed message naming the variable and value.
TEST(OptionsFromEnvTest, Values) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    std::chrono::nanoseconds want{};
  } cases[] = {
      {"READ_HEADER_TIMEOUT", "60", true, 60s},
      {"READ_BODY_TIMEOUT", "0.5", true, 500ms},
      {"WRITE_TIMEOUT", "1.", true, 1s},
      {"IDLE_TIMEOUT", ".25", true, 250ms},
      {"IDLE_TIMEOUT", "0.000000001", true, 1ns},
      {"IDLE_TIMEOUT", "1000000000", true, 1000000000s},
      {"IDLE_TIMEOUT", "1000000001", false},
      {"IDLE_TIMEOUT", "0", false},
      {"IDLE_TIMEOUT", "0.0", false},
      {"IDLE_TIMEOUT", "-1", false},
      {"IDLE_TIMEOUT", "+1", false},
      {"IDLE_TIMEOUT", "1e3", false},
      {"IDLE_TIMEOUT", "inf", false},
      {"IDLE_TIMEOUT", "nan", false},
      {"IDLE_TIMEOUT", "1s", false},
      {"IDLE_TIMEOUT", " 1", false},
      {"IDLE_TIMEOUT", "1 ", false},
      {"IDLE_TIMEOUT", ".", false},
      {"IDLE_TIMEOUT", "1..2", false},
      {"IDLE_TIMEOUT", "0x10", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env{{c.name, c.value}};
    Options opts;
    Error err = OptionsFromEnv(
        [&](const char* n) { return env.count(n) ? env[n].c_str() : nullptr; }, &opts);
    // !err is true on success.
    EXPECT_EQ(!err, c.ok) << c.name << "=" << c.value << ": " << err.text();
    if (!c.ok) {
      EXPECT_EQ(err.text(), std::string("invalid ") + c.name + " value \"" + c.value + "\"");
      continue;
    }
    std::map<std::string, std::chrono::nanoseconds> got{
        {"READ_HEADER_TIMEOUT", opts.read_header_timeout},
        {"READ_BODY_TIMEOUT", opts.read_body_timeout},
        {"WRITE_TIMEOUT", opts.write_timeout},
        {"IDLE_TIMEOUT", opts.idle_timeout}};
    EXPECT_EQ(got[c.name], c.want) << c.name << "=" << c.value;
  }
}

// MAX_CONNS_PER_CLIENT takes only positive decimal integers; zero, signs, fractions, trailing
// space, letters and a value too large to parse are all refused.
TEST(OptionsFromEnvTest, ConnectionsPerClientAndDefaults) {
  struct Case {
    const char* value;
    bool ok;
    std::size_t want;
  } cases[] = {
      {"1", true, 1},           {"128", true, 128},
      {"100000", true, 100000}, {"0", false, 0},
      {"-1", false, 0},         {"1.5", false, 0},
      {"+2", false, 0},         {"x", false, 0},
      {"12 ", false, 0},        {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    Options opts;
    Error err = OptionsFromEnv(
        [&](const char* n) {
          return std::string_view(n) == "MAX_CONNS_PER_CLIENT" ? c.value : nullptr;
        },
        &opts);
    EXPECT_EQ(!err, c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(opts.max_conns_per_client, c.want);
    } else {
      EXPECT_EQ(err.text(), std::string("invalid MAX_CONNS_PER_CLIENT value \"") + c.value + "\"");
    }
  }
  // Unset and empty leave the defaults.
  Options opts;
  // Every name starting with R is set to empty, and empty is treated like unset, so the defaults
  // checked below stay in place.
  EXPECT_FALSE(OptionsFromEnv([](const char* n) { return *n == 'R' ? "" : nullptr; }, &opts));
  EXPECT_EQ(opts.read_header_timeout, 60s);
  EXPECT_EQ(opts.read_body_timeout, 60s);
  EXPECT_EQ(opts.write_timeout, 60s);
  EXPECT_EQ(opts.idle_timeout, 75s);
  EXPECT_EQ(opts.max_conns_per_client, 128u);
}

}  // namespace
}  // namespace runbolt::httpd
