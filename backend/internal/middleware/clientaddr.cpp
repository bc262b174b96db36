/*
 * Derives the text under which a request is counted: the peer address of the connection or, when
 * that peer lies in a trusted range, the nearest untrusted hop named in X-Forwarded-For or
 * X-Real-IP. parseIP turns text into IPAddr, unmapped() folds IPv4-mapped addresses to IPv4, and
 * clientKey builds keys through canonicalIP. ParseTrustedProxies builds the ranges and
 * LoadTrustedProxies stores them in a function-local static, which clientAddress(ctx) reads
 * without a lock, so loading must finish before requests arrive.
 */
#include "middleware/clientaddr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ascii/ascii.hpp"

namespace runbolt::middleware {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the last four carry the IPv4
// address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The host of "host:port" or "[host]:port"; nullopt when the text does not split that way (no
// port, a colon in an unbracketed host, stray brackets). The port may be empty.
std::optional<std::string_view> splitHost(std::string_view hp) {
  const auto i = hp.rfind(':');
  // An empty text has no colon and returns here, so front() below never sees an empty view.
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp.front() == '[') {
    const auto end = hp.find(']');
    // The closing bracket must sit right before the port colon, so "[::1]x:80" fails.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k skip the bracket pair just accepted, and are 0 for an unbracketed host, so any other
  // bracket fails.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

std::optional<std::string> fromHeader(std::optional<std::string_view> value,
                                      const TrustedProxies& trusted) {
  if (!value || value->empty()) return std::nullopt;
  std::vector<std::string_view> elems;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    elems.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // From the nearest hop outwards: skip our own proxies, stop at the first hop we do not run.
  for (std::size_t n = elems.size(); n-- > 0;) {
    const std::string_view e = ascii::Trim(elems[n]);
    const auto addr = parseIP(e);
    if (!addr) return std::nullopt;
    // The first element is taken even when trusted, since nothing further out is named. An IPv4
    // hop returns its trimmed text; IPv6, mapped ones included, goes through clientKey.
    if (n == 0 || !trusted.contains(*addr)) {
      return addr->len == 4 ? std::string(e) : clientKey(*addr);
    }
  }
  // The split always yields at least one element and the loop returns by n == 0.
  return std::nullopt;
}

}  // namespace

IPAddr IPAddr::unmapped() const {
  if (len != 16 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    return *this;
  }
  IPAddr v4;
  v4.len = 4;
  // v4's other bytes stay zero, so it compares equal to the same address parsed as IPv4.
  std::copy_n(bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

std::optional<IPAddr> parseIP(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  IPAddr a;
  // IPv4 is tried first; on success only four bytes are written and the rest stay zero, which
  // matters because the defaulted operator== compares all 16.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.len = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.len = 16;
    return a;
  }
  return std::nullopt;
}

std::string canonicalIP(const IPAddr& addr) {
  const IPAddr a = addr.unmapped();
  if (a.len == 4) {
    return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  }
  // By hand: glibc's inet_ntop writes IPv4-compatible addresses (::102:304) as "::1.2.3.4".
  std::array<unsigned, 8> w{};
  for (int i = 0; i < 8; ++i) w[i] = (unsigned{a.bytes[2 * i]} << 8) | a.bytes[2 * i + 1];
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so of equal runs the first wins:
    // 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  // A single zero word is written as "0", not "::".
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's ++i lands on the word after it. An all-zero address
      // gives "::".
      i += bestLen - 1;
      continue;
    }
    // A separator goes before each word except the first and one right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::string clientKey(const IPAddr& addr) {
  IPAddr a = addr.unmapped();
  if (a.len == 4) return canonicalIP(a);
  // Clears the low 64 bits: 2001:db8:1:2:aaaa::1 becomes "2001:db8:1:2::/64".
  std::fill(a.bytes.begin() + 8, a.bytes.end(), std::uint8_t{0});
  return canonicalIP(a) + "/64";
}

bool IPRange::contains(const IPAddr& addr) const {
  const IPAddr a = addr.unmapped();
  if (a.len != net.len) return false;
  // Example prefix 20: two whole bytes compared, then the top four bits of the third under mask
  // 0xf0, against net's byte as stored, which works because ParseTrustedProxies zeroes net's bits
  // beyond the prefix.
  const int whole = prefix / 8, bits = prefix % 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, net.bytes.begin())) return false;
  // A prefix of 32 or 128 ends here, before bytes[whole] would index past the address.
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a.bytes[whole] & mask) == net.bytes[whole];
}

bool TrustedProxies::contains(const IPAddr& addr) const {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const IPRange& r) { return r.contains(addr); });
}

Result<TrustedProxies> ParseTrustedProxies(std::string_view value) {
  TrustedProxies out;
  auto invalid = [](std::string_view elem) {
    return Error::New(fmt::format("invalid TRUSTED_PROXIES entry {:?}", elem));
  };
  std::string_view rest = value;
  for (bool more = true; more;) {
    const auto comma = rest.find(',');
    const std::string_view elem = ascii::Trim(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);
    if (elem.empty()) continue;

    IPRange r;
    const auto slash = elem.find('/');
    if (slash == std::string_view::npos) {
      // One address; an IPv4-mapped one is the IPv4 address it carries.
      const auto a = parseIP(elem);
      if (!a) return invalid(elem);
      r.net = a->unmapped();
      // A bare address is a range of its full length, /32 or /128.
      r.prefix = 8 * r.net.len;
    } else {
      // A range keeps the family it is written in (as with any CIDR parser), so a range written
      // in IPv4-mapped form is IPv6 and never matches an IPv4 peer.
      const auto a = parseIP(elem.substr(0, slash));
      const std::string_view bits = elem.substr(slash + 1);
      // At most three digits, so the value cannot overflow; a value too large for the family fails
      // just below.
      if (!a || bits.empty() || bits.size() > 3 ||
          bits.find_first_not_of("0123456789") != std::string_view::npos) {
        return invalid(elem);
      }
      int prefix = 0;
      for (char c : bits) prefix = prefix * 10 + (c - '0');
      if (prefix > 8 * a->len) return invalid(elem);
      r.net.len = a->len;
      r.prefix = prefix;
      for (int i = 0; i < a->len; ++i) {
        const int keep = std::clamp(prefix - 8 * i, 0, 8);
        r.net.bytes[i] = a->bytes[i] & static_cast<std::uint8_t>(0xff00 >> keep);
      }
    }
    out.ranges.push_back(r);
  }
  return out;
}

namespace {
// Written once at start-up, before the server runs; read-only afterwards, so readers take no lock.
TrustedProxies& processTrusted() {
  static TrustedProxies t;
  return t;
}
}  // namespace

Error LoadTrustedProxies(const std::function<const char*(const char*)>& getenv) {
  const char* v = getenv("TRUSTED_PROXIES");
  auto parsed = ParseTrustedProxies(v ? v : "");
  // On a parse error the list installed before stays unchanged.
  if (parsed.err) return parsed.err;
  processTrusted() = std::move(parsed.value);
  return {};
}

const TrustedProxies& trustedProxies() { return processTrusted(); }

std::string clientAddress(const router::Context& ctx, const TrustedProxies& trusted) {
  const auto host = splitHost(ascii::Trim(ctx.request().peer));
  // Every peer that does not split or parse shares the key "".
  if (!host) return "";
  const auto peer = parseIP(*host);
  if (!peer) return "";
  if (trusted.contains(*peer)) {
    // X-Forwarded-For wins; X-Real-IP is tried when it is absent, empty or holds an element that
    // does not parse.
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      if (auto c = fromHeader(ctx.findHeader(name), trusted)) return *std::move(c);
    }
  }
  return clientKey(*peer);
}

std::string clientAddress(const router::Context& ctx) {
  return clientAddress(ctx, processTrusted());
}

}  // namespace runbolt::middleware
