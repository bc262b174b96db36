/*
 * Tests the rateLimiter and its RateLimit middleware, the derivation of a client's limiter key
 * from the peer and forwarding headers, and the parsing of TRUSTED_PROXIES. FakeClock hands the
 * limiter a lambda as its monotonic clock, so tests move time by hand. The Api fixture puts a
 * general limiter over the whole /api group and a second create limiter on POST /api/scripts only,
 * with a counter per handler. LoadTrustedProxies changes process-wide state read through
 * trustedProxies(), so a test that loads a list loads an empty one before it ends.
 */
#include "middleware/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "middleware/clientaddr.hpp"
#include "router/router.hpp"

namespace runbolt::middleware {
namespace {

using namespace std::chrono_literals;

// The exact body expectRefusal compares against.
constexpr std::string_view kRefusal = R"({"error":"rate limit exceeded"})";

// A monotonic clock the test moves by hand.
struct FakeClock {
  nanoseconds now{1'000'000s};  // an arbitrary origin
  // The lambda captures this, so the FakeClock must outlive every limiter given it and must not
  // move.
  MonoClock fn() {
    return [this] { return now; };
  }
};

// target copies path because these requests carry no query string.
router::Request makeReq(std::string method, std::string path, std::string peer,
                        std::vector<router::Header> headers = {}) {
  router::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  req.peer = std::move(peer);
  req.headers = std::move(headers);
  return req;
}

// The API's route shape over two limiters of the test's own, with counted handlers.
struct Api {
  // Declared before the limiters, so it is built before their initialisers call clock.fn().
  FakeClock clock;
  rateLimiter general{60, 60s, clock.fn()};
  rateLimiter create{10, 60s, clock.fn()};
  // The counters tell which handler ran; unlimited covers routes outside the group and the
  // no-route handler.
  int created = 0, read = 0, unlimited = 0;
  router::Router r;

  Api() {
    // The general limiter runs for every route of the group. The create limiter is listed only on
    // POST, before its handler, so a POST passes general first, then create.
    auto api = r.group("/api", {RateLimit(general)});
    api.handle("POST", "/scripts", {RateLimit(create), [this](router::Context& c) {
                                      ++created;
                                      c.json(201, {{"id", std::string("x")}});
                                    }});
    api.handle("GET", "/scripts/:id", {[this](router::Context& c) {
                 ++read;
                 c.json(200, {{"id", c.param("id")}});
               }});
    // Registered on the router, not the group, so neither limiter sees these requests.
    r.handle("GET", "/raw/:id", {[this](router::Context& c) {
               ++unlimited;
               c.text(200, "echo hi\n");
             }});
    r.handle("GET", "/health", {[this](router::Context& c) {
               ++unlimited;
               c.json(200, {{"status", std::string("ok")}});
             }});
    // Unmatched paths, even those under /api, end here; UnlimitedPathsAreNeverCounted shows the
    // group's limiter is not run for them.
    r.noRoute([this](router::Context& c) {
      ++unlimited;
      c.json(404, {{"error", std::string("not found")}});
    });
  }

  // Serves one request and returns the context holding the answer.
  std::unique_ptr<router::Context> send(std::string method, std::string path,
                                        std::string peer = "192.0.2.1:40000",
                                        std::vector<router::Header> headers = {}) {
    auto ctx = std::make_unique<router::Context>(
        makeReq(std::move(method), std::move(path), std::move(peer), std::move(headers)));
    r.serve(*ctx);
    return ctx;
  }
};

// The ASSERT on the header count guards the indexing of headers[0] below.
void expectRefusal(const router::Context& c) {
  EXPECT_EQ(c.response().status, 429);
  EXPECT_EQ(c.response().body, kRefusal);
  ASSERT_EQ(c.response().headers.size(), 1u);
  EXPECT_EQ(c.response().headers[0].name, "Content-Type");
  EXPECT_EQ(c.response().headers[0].value, "application/json; charset=utf-8");
}

// read stays at 60, so the three refusals never reached the handler. The other peer differs in its
// address, not only its port, and gets its own count.
TEST(RateLimit, GeneralBurstRefusesThe61stBeforeTheHandler) {
  Api api;
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(api.send("GET", "/api/scripts/abc")->response().status, 200) << "request " << i;
  }
  for (int i = 0; i < 3; ++i) expectRefusal(*api.send("GET", "/api/scripts/abc"));
  EXPECT_EQ(api.read, 60);
  // Another client has its own count.
  EXPECT_EQ(api.send("GET", "/api/scripts/abc", "192.0.2.2:1")->response().status, 200);
}

TEST(RateLimit, CreateBurstRefusesThe11th) {
  Api api;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(api.send("POST", "/api/scripts")->response().status, 201) << "request " << i;
  }
  expectRefusal(*api.send("POST", "/api/scripts"));
  EXPECT_EQ(api.created, 10);
}

// The general limiter counts every POST it passes, including the 5 that create refuses. After 15
// POSTs only 45 GETs remain, numbered 16..60 here, and the 61st request is refused.
TEST(RateLimit, CreateRefusalsAreCountedByTheGeneralLimiter) {
  Api api;
  for (int i = 0; i < 15; ++i) api.send("POST", "/api/scripts");  // 10 pass, 5 refused by create
  EXPECT_EQ(api.created, 10);
  for (int i = 16; i <= 60; ++i) {
    ASSERT_EQ(api.send("GET", "/api/scripts/abc")->response().status, 200) << "request " << i;
  }
  expectRefusal(*api.send("GET", "/api/scripts/abc"));
}

// 55 GETs leave 5 of the general budget. POSTs 1..5 pass both limiters, and POSTs 6..15 are
// refused by general and never reach create. The direct calls use the bare IP, the key RateLimit
// derives from the peer once its port is stripped.
TEST(RateLimit, GeneralRefusalsAreNotCountedByTheCreateLimiter) {
  Api api;
  for (int i = 0; i < 55; ++i) api.send("GET", "/api/scripts/abc");
  // Five creates pass both limiters, the next ten are refused by the general one.
  for (int i = 0; i < 15; ++i) api.send("POST", "/api/scripts");
  EXPECT_EQ(api.created, 5);
  // The create limiter saw only the five that passed: five more of its own pass.
  for (int i = 6; i <= 10; ++i) EXPECT_TRUE(api.create.allow("192.0.2.1")) << "create " << i;
  EXPECT_FALSE(api.create.allow("192.0.2.1"));
}

// 400 requests, none counted: general.size() is 0 and a full run of 60 still passes afterwards.
TEST(RateLimit, UnlimitedPathsAreNeverCounted) {
  Api api;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(api.send("GET", "/raw/abc")->response().status, 200);
    EXPECT_EQ(api.send("GET", "/health")->response().status, 200);
    EXPECT_EQ(api.send("GET", "/api/nope")->response().status, 404);
    EXPECT_EQ(api.send("PUT", "/api/scripts/abc")->response().status, 404);
  }
  EXPECT_EQ(api.unlimited, 400);
  EXPECT_EQ(api.general.size(), 0u);
  for (int i = 1; i <= 60; ++i)
    ASSERT_EQ(api.send("GET", "/api/scripts/a")->response().status, 200);
  expectRefusal(*api.send("GET", "/api/scripts/a"));
}

TEST(RateLimit, CountsForwardedClientsSeparatelyBehindATrustedProxy) {
  ASSERT_FALSE(LoadTrustedProxies([](const char*) { return "127.0.0.1"; }));
  Api api;
  auto from = [&](const char* client) {
    return api.send("GET", "/api/scripts/abc", "127.0.0.1:5555", {{"X-Forwarded-For", client}})
        ->response()
        .status;
  };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(from("203.0.113.1"), 200);
  EXPECT_EQ(from("203.0.113.1"), 429);
  EXPECT_EQ(from("203.0.113.2"), 200);
  // Without the header the proxy itself is the client.
  EXPECT_EQ(api.send("GET", "/api/scripts/abc", "127.0.0.1:5555")->response().status, 200);
  // Three keys: the two forwarded clients and the proxy itself.
  EXPECT_EQ(api.general.size(), 3u);
  // The getter returns nullptr, which loads an empty list and leaves later tests with no trusted
  // proxy.
  ASSERT_FALSE(LoadTrustedProxies([](const char*) -> const char* { return nullptr; }));
  EXPECT_TRUE(trustedProxies().ranges.empty());
}

// --- allow(): runs and windows on the fake clock -------------------------------------------

TEST(Allow, GapOfExactlyTheWindowContinuesTheRun) {
  struct Case {
    nanoseconds gap;
    bool restarts;
  };
  // A gap of exactly the window continues the run, so a limit of 1 refuses the second call. Only a
  // gap strictly over 60 s restarts it.
  const Case cases[] = {
      {0s, false}, {60s - 1ns, false}, {60s, false}, {60s + 1ns, true}, {1h, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    rateLimiter l(1, 60s, clock.fn());
    ASSERT_TRUE(l.allow("a"));
    clock.now += c.gap;
    // With a limit of 1 a second request passes only when it starts a new run.
    EXPECT_EQ(l.allow("a"), c.restarts) << "gap " << c.gap.count() << "ns";
  }
}

// The run never breaks while gaps are no longer than the window, so the count keeps growing.
// Request 61 comes 30 minutes in at 2 per minute and is still refused, as is every later one.
TEST(Allow, ClientEvery30SecondsIsRefusedFromIts61stRequest) {
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn());
  for (int i = 1; i <= 300; ++i) {
    EXPECT_EQ(l.allow("198.51.100.7"), i <= 60) << "request " << i;
    clock.now += 30s;
  }
}

// Refused calls also keep the run alive. 500 calls exactly 60 s apart all fail, and only a gap of
// 60 s + 1 ns starts a fresh run of 60.
TEST(Allow, RefusedClientStaysRefusedUntilQuietForMoreThanTheWindow) {
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(l.allow("c"));
  for (int i = 0; i < 500; ++i) {
    clock.now += 60s;  // exactly one window apart, every time
    ASSERT_FALSE(l.allow("c")) << "late request " << i;
  }
  clock.now += 60s + 1ns;
  // A new run: a full 60 again.
  for (int i = 1; i <= 60; ++i) EXPECT_TRUE(l.allow("c")) << "request " << i;
  EXPECT_FALSE(l.allow("c"));
}

// 8 threads make 1600 calls in all, with sweeps mixed in; the clock stands still, so exactly 60
// may pass.
TEST(Allow, ConcurrentRequestsOfOneClientPassExactlyTheLimit) {
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn());
  std::atomic<int> passed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (l.allow("203.0.113.1")) ++passed;
        if (i % 50 == 0) l.sweep();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 60);
}

// --- the sweep -------------------------------------------------------------------------------

TEST(Sweep, KeepsEntriesIdleExactlyTwiceTheWindow) {
  // A sweep removes only entries idle strictly longer than twice the window. "new", idle exactly
  // 120 s, stays; "old", 1 ns longer, goes.
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn());
  l.allow("old");
  clock.now += 1ns;
  l.allow("new");
  clock.now += 120s;  // "old" idle 120 s + 1 ns, "new" exactly 120 s
  l.sweep();
  EXPECT_EQ(l.size(), 1u);
  clock.now += 1ns;
  l.sweep();
  EXPECT_EQ(l.size(), 0u);
}

TEST(Sweep, EmptiesATableOf100000IdleClients) {
  FakeClock clock;
  rateLimiter l(60, 60s, clock.fn());
  // The shifts give each i its own 10.x.y.z; for example i = 70000 gives 10.1.17.112.
  for (int i = 0; i < 100'000; ++i) {
    l.allow("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255));
  }
  ASSERT_EQ(l.size(), 100'000u);
  // At exactly 120 s idle nothing is swept; 1 ns later the sweep removes all 100000 entries.
  clock.now += 120s;
  l.sweep();
  EXPECT_EQ(l.size(), 100'000u);
  clock.now += 1ns;
  l.sweep();
  EXPECT_EQ(l.size(), 0u);
}

// Thrown from the wait callback; it is the only way these tests make cleanup() return.
struct StopSweeping {};

// The fourth constructor argument is the wait cleanup calls before each sweep, here with 600 s
// each time. Trace: the first wait starts with 1 entry ("early") and then adds "late". The first
// sweep removes "early", idle 600 s, so the second wait starts with 1. The second sweep removes
// "late", so the third starts with 0 and throws.
TEST(Sweep, CleanupWaits600SecondsBeforeEachSweep) {
  FakeClock clock;
  // The callback is passed to the constructor before l exists, so it reaches the limiter through
  // this pointer, set right after.
  rateLimiter* lim = nullptr;
  std::vector<nanoseconds> waits;
  std::vector<std::size_t> sizes;  // table size when each wait begins
  rateLimiter l(60, 60s, clock.fn(), [&](nanoseconds d) {
    waits.push_back(d);
    sizes.push_back(lim->size());
    if (waits.size() == 3) throw StopSweeping{};
    clock.now += d;
    if (waits.size() == 1) lim->allow("late");  // seen at 600 s, just before the first sweep
  });
  lim = &l;
  l.allow("early");
  EXPECT_THROW(l.cleanup(), StopSweeping);
  EXPECT_EQ(waits, std::vector<nanoseconds>(3, 600s));
  // Nothing is swept before the first wait ends; the first sweep removes "early" only.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 0}));
}

// --- client addresses ------------------------------------------------------------------------

TEST(ClientAddress, PeersAndForwardingHeaders) {
  struct Case {
    std::string trusted, peer;
    std::vector<router::Header> headers;
    std::string want;
  };
  // kPeer lies inside kTen, so its forwarding headers are read.
  const std::string kTen = "10.0.0.0/8", kPeer = "10.0.0.1:443";
  // Per the table: the port is stripped, and X-Forwarded-For is walked from the right past trusted
  // hops to the first untrusted element. A malformed or empty element stops the walk and falls
  // back to X-Real-IP, then to the peer. An IPv6 client counts as its /64. Peers that fail to
  // parse all map to the empty string, so they share one limiter key.
  const Case cases[] = {
      // No trusted proxy: headers are ignored.
      {"", "198.51.100.7:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "198.51.100.7"},
      {"", "198.51.100.7:5000", {{"X-Real-IP", "203.0.113.9"}}, "198.51.100.7"},
      // Trusted peer: walk X-Forwarded-For from the right, past trusted hops.
      {kTen, kPeer, {{"X-Forwarded-For", "203.0.113.9, 10.0.0.2"}}, "203.0.113.9"},
      {kTen, kPeer, {{"X-Forwarded-For", "10.0.0.3, 10.0.0.2"}}, "10.0.0.3"},
      {kTen, kPeer, {{"X-Forwarded-For", "bogus, 203.0.113.9, 10.0.0.2"}}, "203.0.113.9"},
      {kTen,
       kPeer,
       {{"X-Forwarded-For", "198.51.100.3, bogus"}, {"X-Real-IP", "192.0.2.4"}},
       "192.0.2.4"},
      {kTen, kPeer, {{"X-Forwarded-For", "198.51.100.3, bogus"}}, "10.0.0.1"},
      {kTen, kPeer, {{"X-Forwarded-For", "10.0.0.3,,10.0.0.2"}}, "10.0.0.1"},
      {kTen, kPeer, {{"X-Forwarded-For", ""}, {"X-Real-IP", ""}}, "10.0.0.1"},
      {kTen, kPeer, {}, "10.0.0.1"},
      {kTen, kPeer, {{"X-Real-IP", "203.0.113.5, 10.9.9.9"}}, "203.0.113.5"},
      {kTen, kPeer, {{"X-Forwarded-For", "01.2.3.4"}}, "10.0.0.1"},
      {kTen, kPeer, {{"X-Forwarded-For", "fe80::1%eth0"}}, "10.0.0.1"},
      // Names match without regard to case; only the first line of a header counts.
      {kTen, kPeer, {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {kTen,
       kPeer,
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.1"}},
       "203.0.113.9"},
      {kTen,
       kPeer,
       {{"X-Forwarded-For", "bogus"}, {"X-Forwarded-For", "198.51.100.1"}},
       "10.0.0.1"},
      // An IPv4 element keeps its text, trimmed; an IPv6 one counts by its /64, a mapped one as
      // the IPv4 address it carries.
      {kTen, kPeer, {{"X-Forwarded-For", " \t203.0.113.9 "}}, "203.0.113.9"},
      {kTen, kPeer, {{"X-Forwarded-For", " \t2001:DB8::0:1 "}}, "2001:db8::/64"},
      {kTen, kPeer, {{"X-Forwarded-For", "::FFFF:203.0.113.9"}}, "203.0.113.9"},
      // A mapped peer counts as IPv4, for the range test and for its text.
      {kTen, "[::ffff:10.0.0.1]:80", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"", "[::ffff:198.51.100.7]:80", {}, "198.51.100.7"},
      {"", "[2001:DB8:0:0:0:0:0:1]:80", {}, "2001:db8::/64"},
      {"", "[::102:304]:80", {}, "::/64"},
      {"", " 198.51.100.7:80 ", {}, "198.51.100.7"},
      // Families never mix in the range test.
      {"0.0.0.0/0", "[2001:db8::5]:1", {{"X-Forwarded-For", "198.51.100.1"}}, "2001:db8::/64"},
      {"::/0", "10.0.0.1:1", {{"X-Forwarded-For", "198.51.100.1"}}, "10.0.0.1"},
      {"2001:db8::/32", "[2001:db8::5]:1", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      // Peers that do not split or parse share the empty text.
      {"", "[fe80::1%eth0]:80", {}, ""},
      {"", "[fe80::1%25eth0]:80", {}, ""},
      {"", "", {}, ""},
      {"", "198.51.100.7", {}, ""},
      {"", "[::1]", {}, ""},
      {"", "::1:80", {}, ""},
      {"", "[::1]x:80", {}, ""},
      {"", "localhost:80", {}, ""},
      {"", "01.2.3.4:80", {}, ""},
  };
  for (const auto& c : cases) {
    // ParseTrustedProxies returns the list without touching process-wide state, and clientAddress
    // takes it as an argument, so cases do not affect each other.
    const auto trusted = ParseTrustedProxies(c.trusted);
    ASSERT_FALSE(trusted.err) << c.trusted;
    const router::Context ctx(makeReq("GET", "/api/scripts/a", c.peer, c.headers));
    EXPECT_EQ(clientAddress(ctx, trusted.value), c.want)
        << "trusted=" << c.trusted << " peer=" << c.peer
        << (c.headers.empty() ? "" : " first header=" + c.headers[0].value);
  }
}

TEST(ClientAddress, CanonicalIPv6Text) {
  // Canonical text is lowercase without leading zeros. The longest run of two or more zero groups
  // becomes ::, the first run on a tie, and a lone zero group stays. Only ::ffff: mapped addresses
  // print as dotted IPv4; other embedded IPv4 becomes hex groups.
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},                 // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"FE80:0000::00AB", "fe80::ab"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
  };
  for (const auto& [in, want] : cases) {
    const auto a = parseIP(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(canonicalIP(*a), want) << in;
  }
}

// --- TRUSTED_PROXIES -----------------------------------------------------------------------

TEST(TrustedProxies, Parsing) {
  // ranges counts the parsed entries: blanks and empty items are skipped, and a bare address is a
  // single-host range. Host bits below the prefix are ignored. A mapped address matches IPv4
  // ranges, but an IPv4 range never contains a native IPv6 address, and the reverse holds too. A
  // prefix length may have leading zeros, although an address octet may not.
  struct Case {
    std::string value;
    std::size_t ranges;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {"", 0, {}, {"10.0.0.1", "::1"}},
      {" , ,, ", 0, {}, {"10.0.0.1"}},
      {"10.0.0.0/8", 1, {"10.0.0.1", "10.255.255.255", "::ffff:10.1.1.1"}, {"11.0.0.0", "::1"}},
      {" 192.168.1.7 , 10.0.0.0/8 ,", 2, {"192.168.1.7", "10.3.3.3"}, {"192.168.1.8"}},
      {"10.1.2.3/8", 1, {"10.9.9.9"}, {"11.1.2.3"}},  // host bits ignored
      {"192.168.4.0/22", 1, {"192.168.7.255"}, {"192.168.8.0", "192.168.3.255"}},
      {"0.0.0.0/0", 1, {"1.2.3.4", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
      {"10.0.0.1/32", 1, {"10.0.0.1"}, {"10.0.0.2"}},
      {"2001:db8::/32", 1, {"2001:db8:ffff::1"}, {"2001:db9::", "32.1.13.184"}},
      {"::1", 1, {"::1"}, {"::2", "0.0.0.1"}},
      {"::/128", 1, {"::"}, {"::1"}},
      {"::ffff:10.0.0.1", 1, {"10.0.0.1", "::ffff:10.0.0.1"}, {"10.0.0.2"}},
      {"10.0.0.0/08", 1, {"10.1.1.1"}, {"11.1.1.1"}},
  };
  for (const auto& c : cases) {
    const auto got = ParseTrustedProxies(c.value);
    ASSERT_FALSE(got.err) << c.value << ": " << got.err.text();
    EXPECT_EQ(got.value.ranges.size(), c.ranges) << c.value;
    // parseIP is dereferenced unchecked, so every in and out entry must be a valid address.
    for (const auto& a : c.in) EXPECT_TRUE(got.value.contains(*parseIP(a))) << c.value << " " << a;
    for (const auto& a : c.out)
      EXPECT_FALSE(got.value.contains(*parseIP(a))) << c.value << " " << a;
  }
}

// The error quotes the first bad element after trimming, such as "bogus" taken from " bogus ". A
// prefix must be one slash followed by decimal digits within the family's length. The last line
// shows an embedded quote escaped with a backslash.
TEST(TrustedProxies, MalformedElementIsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"x", "x"},
      {"10.0.0.1, bogus ,10.0.0.2", "bogus"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"::/129", "::/129"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"/8", "/8"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"10.0.0.0/ 8", "10.0.0.0/ 8"},
      {"10.0.0.0/1x", "10.0.0.0/1x"},
      {"10.0.0.0/99999999999", "10.0.0.0/99999999999"},
      {"10.0.0.256", "10.0.0.256"},
      {"010.0.0.1", "010.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
  };
  for (const auto& [value, elem] : cases) {
    const auto got = ParseTrustedProxies(value);
    ASSERT_TRUE(got.err) << value;
    EXPECT_EQ(got.err.text(), "invalid TRUSTED_PROXIES entry \"" + elem + "\"") << value;
  }
  EXPECT_EQ(ParseTrustedProxies("a\"b").err.text(), R"(invalid TRUSTED_PROXIES entry "a\"b")");
}

TEST(TrustedProxies, LoadReadsTheVariable) {
  std::string asked;
  // The getter receives the variable's name, so a test can check which variable is read.
  const Error err = LoadTrustedProxies([&](const char* name) {
    asked = name;
    return "10.0.0.0/8, nope";
  });
  EXPECT_EQ(asked, "TRUSTED_PROXIES");
  EXPECT_EQ(err.text(), R"(invalid TRUSTED_PROXIES entry "nope")");
  // After a failed load the process-wide list is empty, not the part that parsed before the bad
  // element.
  EXPECT_TRUE(trustedProxies().ranges.empty());
}

}  // namespace
}  // namespace runbolt::middleware
