/*
 * Parses Origin and Host header values into host and port and refuses writing requests whose
 * Origin names another host or port than Host. ParseHostPort splits the authority, ParseOrigin
 * checks the scheme and fills in its default port, and SameOriginAs compares the two; the
 * middleware calls it only for methods other than GET, HEAD and OPTIONS.
 */
#include "middleware/origin.hpp"

#include <algorithm>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

// Written by hand: an origin is only scheme://host[:port], and a general URL parser would accept
// paths, user info and percent escapes that no browser puts in Origin.
namespace runbolt::middleware {
namespace {

// Characters of a registered name or an IP literal's inside (RFC 3986 unreserved, sub-delims,
// percent escapes and, within brackets, ':').
bool hostChar(char c, bool bracketed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (bracketed && c == ':') return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A port of 1 to 5 digits from 1 to 65535; -1 otherwise.
int parsePort(std::string_view s) {
  // At most five digits keeps v small; leading zeros pass ("08080" is 8080) and 0 is refused.
  if (s.empty() || s.size() > 5) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : -1;
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // close < 2 refuses "[]"; the host view keeps both brackets.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    out.host = text.substr(0, close + 1);
    if (!std::all_of(out.host.begin() + 1, out.host.end() - 1,
                     [](char c) { return hostChar(c, true); }))
      return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    // Without brackets the host ends at the first colon, so "a:b:80" leaves ":b:80" and fails in
    // parsePort.
    const auto colon = text.find(':');
    out.host = text.substr(0, colon);
    if (out.host.empty() ||
        !std::all_of(out.host.begin(), out.host.end(), [](char c) { return hostChar(c, false); }))
      return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return out;
  // After ']' only ':' and a port may follow: "[::1]x" fails, and "host:" fails on its empty port.
  if (rest.front() != ':') return std::nullopt;
  out.port = parsePort(rest.substr(1));
  if (out.port < 0) return std::nullopt;
  return out;
}

std::optional<Origin> ParseOrigin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = origin.substr(0, sep);
  Origin out;
  if (boost::algorithm::iequals(scheme, "http")) {
    out.defaultPort = 80;
  } else if (boost::algorithm::iequals(scheme, "https")) {
    out.defaultPort = 443;
  } else {
    return std::nullopt;
  }
  const std::optional<HostPort> hp = ParseHostPort(origin.substr(sep + 3));
  if (!hp) return std::nullopt;
  out.at = *hp;
  if (out.at.port == 0) out.at.port = out.defaultPort;
  return out;
}

bool SameOriginAs(std::string_view origin, std::string_view host) {
  const std::optional<Origin> o = ParseOrigin(origin);
  const std::optional<HostPort> h = ParseHostPort(host);
  if (!o || !h) return false;
  const int hostPort = h->port == 0 ? o->defaultPort : h->port;
  return o->at.port == hostPort && boost::algorithm::iequals(o->at.host, h->host);
}

router::Handler SameOrigin() {
  return [](router::Context& ctx) {
    const std::string& m = ctx.method();
    // Method names are compared case-sensitively.
    if (m != "GET" && m != "HEAD" && m != "OPTIONS") {
      if (auto origin = ctx.findHeader("Origin"); origin && !SameOriginAs(*origin, ctx.host())) {
        ctx.abortWithJSON(403, json::ErrorBody("cross-origin request refused"));
        return;
      }
    }
    ctx.next();
  };
}

}  // namespace runbolt::middleware
