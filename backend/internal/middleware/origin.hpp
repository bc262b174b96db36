#pragma once
// Refusal of cross-site writes: a browser lets any web page send its visitors' form-encoded and
// text/plain POSTs (and others) without asking first, but it names the page's origin in Origin.
// The checks are pure functions; the middleware keeps no state and runs on any thread.
#include <optional>
#include <string_view>

#include "router/context.hpp"

namespace runbolt::middleware {

// Host and port of an origin or of a Host header. `host` is a view of the parsed text, as
// written (brackets of an IPv6 literal kept); `port` is 0 when the text names none.
struct HostPort {
  std::string_view host;
  int port = 0;
};

// Splits "host" or "host:port" ("[v6]" or "[v6]:port"); nullopt when the host is empty or holds
// characters that no host name has, or the port is not 1 to 5 digits from 1 to 65535.
std::optional<HostPort> ParseHostPort(std::string_view text);

// A parsed origin: host and port (the scheme's default port when none is written), and that
// default port (80 for http, 443 for https).
struct Origin {
  HostPort at;
  int defaultPort = 0;
};

// Parses a serialized origin, "http://host[:port]" or "https://host[:port]" (scheme in any
// case). "null", other schemes and anything after the authority (a path, user info) give
// nullopt.
std::optional<Origin> ParseOrigin(std::string_view origin);

// Whether the Origin header value `origin` names the same host and port as the Host header
// value `host`: hosts compared without regard to case, ports as numbers. A Host without a port
// takes the default port of the origin's scheme, and the schemes themselves are not compared:
// behind a TLS-terminating proxy the page is https while this server sees plain http and the
// browser's Host passed on unchanged. An unparsable origin or Host never matches.
bool SameOriginAs(std::string_view origin, std::string_view host);

// Middleware: a request of any method but GET, HEAD and OPTIONS that carries an Origin header
// naming another origin than its Host stops the chain with 403
// {"error":"cross-origin request refused"}. Requests without Origin (command-line clients,
// scripts) pass.
router::Handler SameOrigin();

}  // namespace runbolt::middleware
