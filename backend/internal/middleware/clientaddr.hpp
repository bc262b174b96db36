#pragma once
// Client addresses: the text by which the rate limiters count a request, and the trusted
// reverse proxies (TRUSTED_PROXIES) whose forwarding headers are believed.
// An IPv6 client is counted by its /64 prefix: one host or one home usually holds a whole /64,
// and privacy addresses rotate within it, so counting each address would give one client 2^64
// budgets. An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "router/context.hpp"

namespace runbolt::middleware {

// An IP address parsed from its standard text form: 4 bytes (IPv4) or 16 bytes (IPv6).
struct IPAddr {
  std::uint8_t len = 0;  // 4 or 16
  std::array<std::uint8_t, 16> bytes{};

  // The IPv4 address an IPv4-mapped IPv6 address carries; any other address unchanged.
  IPAddr unmapped() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// Parses dotted-decimal IPv4 (four decimal fields, no leading zeros) or IPv6 (optionally ending
// in a dotted-decimal IPv4 part). White space and zone suffixes ("%eth0") do not parse.
std::optional<IPAddr> parseIP(std::string_view text);

// Dotted decimal for IPv4 and IPv4-mapped IPv6; RFC 5952 for every other IPv6 address.
std::string canonicalIP(const IPAddr& addr);

// An IP network: an address and a prefix length. An IPv4-mapped address counts as IPv4 when
// tested against a range; an IPv4 range never contains an IPv6 address and the other way round.
struct IPRange {
  IPAddr net;  // bits beyond the prefix are zero
  int prefix = 0;
  bool contains(const IPAddr& addr) const;
};

// The reverse proxies whose forwarding headers are believed. Empty: none.
struct TrustedProxies {
  std::vector<IPRange> ranges;
  bool contains(const IPAddr& addr) const;
};

// Parses a comma-separated list of IP addresses and CIDR ranges. Elements are trimmed and empty
// ones skipped. A malformed element gives the error `invalid TRUSTED_PROXIES entry "<element>"`.
Result<TrustedProxies> ParseTrustedProxies(std::string_view value);

// Reads TRUSTED_PROXIES through getenv (unset or empty: no proxy trusted) and installs the
// result as the process-wide list used by clientAddress(ctx). Call once at start-up, before the
// server listens; the caller ends the process with the returned error, if any.
Error LoadTrustedProxies(const std::function<const char*(const char*)>& getenv);

// The process-wide list installed by LoadTrustedProxies (empty before that).
const TrustedProxies& trustedProxies();

// The key under which an address is counted: an IPv4 address, or the IPv4 address an
// IPv4-mapped one carries, in dotted decimal; any other IPv6 address as the RFC 5952 text of its
// /64 prefix (low 64 bits cleared) followed by "/64", e.g. "2001:db8:1:2::/64".
std::string clientKey(const IPAddr& addr);

// The text by which a request is counted: clientKey of the peer address, or, when the peer is a
// trusted proxy, of the client named by X-Forwarded-For or else X-Real-IP; an IPv4 client named
// there keeps its text as written. A peer address that does not split or parse gives "".
std::string clientAddress(const router::Context& ctx, const TrustedProxies& trusted);
// The same over the process-wide list.
std::string clientAddress(const router::Context& ctx);

}  // namespace runbolt::middleware
