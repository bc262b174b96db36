// Fuzzes client addresses: parseIP and canonicalIP, TRUSTED_PROXIES parsing, and clientAddress
// with the keys it counts by (IPv4 as dotted decimal, other IPv6 by its /64 prefix).
// Input lines: an address, a TRUSTED_PROXIES value, the peer ("host:port"), X-Forwarded-For and
// X-Real-IP (the last line takes the rest).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "middleware/clientaddr.hpp"
#include "router/context.hpp"

namespace runbolt::fuzz {
namespace {

using middleware::IPAddr;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The text form of RFC 5952 section 4, checked against the address it stands for.
void checkRFC5952(const std::string& text, const IPAddr& a) {
  FUZZ_CHECK(text.find("::") == text.rfind("::"));
  FUZZ_CHECK(text.find(":::") == std::string::npos);
  const auto dbl = text.find("::");
  std::vector<std::string_view> groups;
  std::size_t before = 0;  // groups written before the "::"
  if (dbl == std::string::npos) {
    groups = split(text, ':');
    FUZZ_CHECK(groups.size() == 8);
  } else {
    const std::string_view head = std::string_view(text).substr(0, dbl);
    const std::string_view tail = std::string_view(text).substr(dbl + 2);
    if (!head.empty()) groups = split(head, ':');
    before = groups.size();
    if (!tail.empty()) {
      for (auto g : split(tail, ':')) groups.push_back(g);
    }
    FUZZ_CHECK(groups.size() <= 6);  // "::" stands for at least two groups
  }
  for (auto g : groups) {
    FUZZ_CHECK(!g.empty() && g.size() <= 4);
    FUZZ_CHECK(g.find_first_not_of("0123456789abcdef") == std::string_view::npos);
    FUZZ_CHECK(g.size() == 1 || g.front() != '0');
  }
  // The "::" stands for the first longest run of zero groups.
  unsigned w[8];
  for (int i = 0; i < 8; ++i) w[i] = (unsigned{a.bytes[2 * i]} << 8) | a.bytes[2 * i + 1];
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
  }
  if (bestLen >= 2) {
    FUZZ_CHECK(dbl != std::string::npos);
    FUZZ_CHECK(before == static_cast<std::size_t>(bestAt) && groups.size() == 8u - bestLen);
  } else {
    FUZZ_CHECK(dbl == std::string::npos);
  }
}

// The key an address is counted by, worked out here apart from clientKey.
std::string expectedKey(const IPAddr& a) {
  const IPAddr u = a.unmapped();
  if (u.len == 4) return middleware::canonicalIP(u);
  IPAddr prefix = u;
  for (int i = 8; i < 16; ++i) prefix.bytes[i] = 0;
  return middleware::canonicalIP(prefix) + "/64";
}

// Whether text has the form of a key: canonical dotted decimal, or the RFC 5952 text of an IPv6
// address whose low 64 bits are zero followed by "/64".
bool isKey(std::string_view text) {
  const bool v6 = text.ends_with("/64");
  if (v6) text.remove_suffix(3);
  const auto a = middleware::parseIP(text);
  if (!a || a->len != (v6 ? 16 : 4) || middleware::canonicalIP(*a) != text) return false;
  if (v6) {
    for (int i = 8; i < 16; ++i) {
      if (a->bytes[i] != 0) return false;
    }
    checkRFC5952(std::string(text), *a);
  }
  return true;
}

// The address of a peer text that clientAddress accepted ("host:port" or "[host]:port").
std::optional<IPAddr> peerAddress(std::string_view peer) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  peer.remove_prefix(std::min(peer.size(), peer.find_first_not_of(kSpace)));
  if (peer.empty()) return std::nullopt;
  if (peer.front() == '[') return middleware::parseIP(peer.substr(1, peer.find(']') - 1));
  return middleware::parseIP(peer.substr(0, peer.rfind(':')));
}

void checkAddress(std::string_view text) {
  const auto a = middleware::parseIP(text);
  if (!a) return;
  FUZZ_CHECK(a->len == 4 || a->len == 16);
  const std::string canon = middleware::canonicalIP(*a);
  const auto again = middleware::parseIP(canon);
  FUZZ_CHECK(again && *again == a->unmapped());
  FUZZ_CHECK(middleware::canonicalIP(*again) == canon);
  if (again->len == 16) checkRFC5952(canon, *again);
  // Keys: a whole /64 shares one, and only that /64.
  const std::string key = middleware::clientKey(*a);
  FUZZ_CHECK(key == expectedKey(*a) && isKey(key));
  if (a->len == 16) {
    IPAddr low = *a, high = *a;
    low.bytes[15] ^= 1;  // the same /64 (or another IPv4 address when a is mapped)
    high.bytes[7] ^= 1;  // another /64, or an address that counts as IPv4
    FUZZ_CHECK((middleware::clientKey(low) == key) == (a->unmapped().len == 16));
    FUZZ_CHECK(middleware::clientKey(high) != key);
  }
  // Peers in "host:port" form give the key.
  const std::string peer =
      a->len == 4 ? std::string(text) + ":80" : "[" + std::string(text) + "]:80";
  router::Request req;
  req.peer = peer;
  router::Context ctx(std::move(req));
  FUZZ_CHECK(middleware::clientAddress(ctx, {}) == key);
}

std::optional<middleware::TrustedProxies> checkTrusted(std::string_view value) {
  auto parsed = middleware::ParseTrustedProxies(value);
  if (parsed.err) {
    FUZZ_CHECK(parsed.err.text().starts_with("invalid TRUSTED_PROXIES entry \""));
    return std::nullopt;
  }
  // Written back as network/prefix, the ranges parse to themselves.
  std::string again;
  for (const auto& r : parsed.value.ranges) {
    FUZZ_CHECK(r.net.len == 4 || r.net.len == 16);
    FUZZ_CHECK(r.prefix >= 0 && r.prefix <= 8 * r.net.len);
    for (int bit = r.prefix; bit < 8 * r.net.len; ++bit) {
      FUZZ_CHECK((r.net.bytes[bit / 8] >> (7 - bit % 8) & 1) == 0);
    }
    // A range written in IPv4-mapped form stays IPv6, and mapped addresses test as IPv4, so
    // such a range holds not even its own address.
    const bool mapped = r.net.len == 16 && r.net.unmapped().len == 4;
    FUZZ_CHECK(r.contains(r.net) != mapped);
    if (!again.empty()) again += ", ";
    // canonicalIP writes an IPv4-mapped address as IPv4; the range keeps its family.
    again +=
        (mapped ? "::ffff:" : "") + middleware::canonicalIP(r.net) + "/" + std::to_string(r.prefix);
  }
  auto reparsed = middleware::ParseTrustedProxies(again);
  FUZZ_CHECK(!reparsed.err && reparsed.value.ranges.size() == parsed.value.ranges.size());
  for (std::size_t i = 0; i < parsed.value.ranges.size(); ++i) {
    const auto& x = parsed.value.ranges[i];
    const auto& y = reparsed.value.ranges[i];
    FUZZ_CHECK(y.net == x.net && y.prefix == x.prefix);
  }
  return std::move(parsed.value);
}

void checkClient(const middleware::TrustedProxies& trusted, std::string_view peer,
                 std::string_view xff, std::string_view realIP) {
  router::Request req;
  req.peer = std::string(peer);
  router::Request bare = req;
  req.headers.push_back({"X-Forwarded-For", std::string(xff)});
  req.headers.push_back({"X-Real-IP", std::string(realIP)});
  router::Context ctx(std::move(req));
  router::Context noHeaders(std::move(bare));

  const std::string own = middleware::clientAddress(noHeaders, trusted);
  FUZZ_CHECK(own == middleware::clientAddress(noHeaders, {}));
  FUZZ_CHECK(middleware::clientAddress(ctx, {}) == own);  // headers count only from a proxy
  std::optional<IPAddr> peerAddr;
  if (!own.empty()) {
    peerAddr = peerAddress(peer);
    FUZZ_CHECK(peerAddr && expectedKey(*peerAddr) == own);
    FUZZ_CHECK(isKey(own));
  }

  const std::string got = middleware::clientAddress(ctx, trusted);
  if (own.empty()) {
    FUZZ_CHECK(got.empty());
    return;
  }
  FUZZ_CHECK(isKey(got));
  if (got == own) return;
  // Another key only when the peer is a trusted proxy, and then the key of a header element;
  // an IPv4 element as written there.
  FUZZ_CHECK(trusted.contains(*peerAddr));
  bool named = false;
  for (std::string_view header : {xff, realIP}) {
    for (std::string_view e : split(header, ',')) {
      constexpr std::string_view kSpace = " \t\n\v\f\r";
      const auto b = e.find_first_not_of(kSpace);
      if (b == std::string_view::npos) continue;
      e = e.substr(b, e.find_last_not_of(kSpace) - b + 1);
      const auto a = middleware::parseIP(e);
      if (!a || expectedKey(*a) != got) continue;
      named = true;
      if (a->len == 4) FUZZ_CHECK(e == got);
    }
  }
  FUZZ_CHECK(named);
  FUZZ_CHECK(got.find_first_of(" \t\r\n,") == std::string::npos);
}

}  // namespace
}  // namespace runbolt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runbolt::fuzz;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view f[5];
  splitFields(in, f);
  checkAddress(f[0]);
  checkAddress(in);
  const auto trusted = checkTrusted(f[1]);
  if (trusted) checkClient(*trusted, f[2], f[3], f[4]);
  checkClient(runbolt::middleware::TrustedProxies{}, f[2], f[3], f[4]);
  return 0;
}
