// The keys the rate limiters count by: an IPv6 client by its /64, an IPv4-mapped one as IPv4,
// from the peer and from a trusted proxy's forwarding headers alike.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "middleware/clientaddr.hpp"
#include "middleware/ratelimit.hpp"

namespace runbolt::middleware {
namespace {

std::string keyFor(const std::string& trusted, const std::string& peer,
                   std::vector<router::Header> headers = {}) {
  const auto t = ParseTrustedProxies(trusted);
  EXPECT_FALSE(t.err) << trusted;
  router::Request req;
  req.method = "GET";
  req.path = req.target = "/api/scripts/a";
  req.peer = peer;
  req.headers = std::move(headers);
  const router::Context ctx(std::move(req));
  return clientAddress(ctx, t.value);
}

TEST(ClientKey, PeersAndHeaderElementsToKeys) {
  struct Case {
    std::string peer, xff, want;
  };
  const Case cases[] = {
      // Peers, no proxy in between.
      {"[2001:db8:1:2:3:4:5:6]:443", "", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:443", "", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:443", "", "2001:db8:1:3::/64"},
      {"[2001:DB8:0:0:1::1]:1", "", "2001:db8::/64"},
      {"[fe80::1]:1", "", "fe80::/64"},
      {"[::1]:1", "", "::/64"},
      {"[::]:1", "", "::/64"},
      {"[1:2:3:4::]:1", "", "1:2:3:4::/64"},
      {"[1:0:0:4:5:6:7:8]:1", "", "1:0:0:4::/64"},
      {"[1:2:3:0::]:1", "", "1:2:3::/64"},
      {"[::ffff:198.51.100.7]:1", "", "198.51.100.7"},
      {"[::ffff:c633:6407]:1", "", "198.51.100.7"},
      {"[::198.51.100.7]:1", "", "::/64"},  // IPv4-compatible: an IPv6 address like any other
      {"198.51.100.7:1", "", "198.51.100.7"},
      // Elements of X-Forwarded-For from a trusted proxy (10.0.0.1).
      {"10.0.0.1:1", "2001:db8:1:2::99", "2001:db8:1:2::/64"},
      {"10.0.0.1:1", " 2001:0DB8:0001:0002:0000:0000:0000:0099 ", "2001:db8:1:2::/64"},
      {"10.0.0.1:1", "2001:db8:1:2::99, 10.0.0.2", "2001:db8:1:2::/64"},
      {"10.0.0.1:1", "::ffff:198.51.100.7", "198.51.100.7"},
      {"10.0.0.1:1", "::FFFF:198.51.100.7, 10.0.0.2", "198.51.100.7"},
      {"10.0.0.1:1", "198.51.100.7", "198.51.100.7"},
      {"10.0.0.1:1", "2001:db8::1%eth0", "10.0.0.1"},  // unusable: the proxy is the client
      // A mapped proxy address is trusted as the IPv4 address it carries.
      {"[::ffff:10.0.0.1]:1", "2001:db8:7::1", "2001:db8:7::/64"},
  };
  for (const auto& c : cases) {
    std::vector<router::Header> headers;
    if (!c.xff.empty()) headers.push_back({"X-Forwarded-For", c.xff});
    EXPECT_EQ(keyFor("10.0.0.0/8", c.peer, headers), c.want) << c.peer << " / " << c.xff;
  }
  // X-Real-IP, and an IPv6 proxy skipped as a trusted hop.
  EXPECT_EQ(keyFor("10.0.0.0/8", "10.0.0.1:1", {{"X-Real-IP", "2001:db8:5::5"}}),
            "2001:db8:5::/64");
  EXPECT_EQ(keyFor("2001:db8:ffff::/48", "[2001:db8:ffff::1]:1",
                   {{"X-Forwarded-For", "2001:db8:1:2::7, 2001:db8:ffff::2"}}),
            "2001:db8:1:2::/64");
}

// Rotating addresses within one /64 share a budget; the neighbouring /64 has its own.
TEST(ClientKey, OneBudgetPerSlash64) {
  rateLimiter l(60, std::chrono::seconds(60), [] { return nanoseconds(0); });
  auto allow = [&](const std::string& peer) { return l.allow(keyFor("", peer)); };
  for (int i = 1; i <= 60; ++i) {
    ASSERT_TRUE(allow(fmt::format("[2001:db8:1:2:{:x}::{:x}]:1", i * 977, i))) << i;
  }
  EXPECT_FALSE(allow("[2001:db8:1:2:abcd::1]:1"));
  EXPECT_TRUE(allow("[2001:db8:1:3::1]:1"));
  EXPECT_EQ(l.size(), 2u);
}

}  // namespace
}  // namespace runbolt::middleware
