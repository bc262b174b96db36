#pragma once
// The HTTP/1.1 server: one dual-stack listener and a coroutine per connection, run by a pool of
// threads several times the number of cores. Handlers run inline on the connection's thread:
// handing every request to a separate worker pool and back cost more than half the throughput
// (two thread wake-ups per request), while a handler that waits for the store holds only one
// of the many threads, so other connections go on being served.
#include <string>

#include "errors/errors.hpp"
#include "router/router.hpp"

namespace runbolt::httpd {

struct Options {
  std::size_t max_header_bytes = 1 << 20;  // larger header blocks get 431
  std::size_t max_body_bytes = 1 << 20;    // larger bodies get 413
  unsigned threads = 0;                    // 0: 4 per core, at least 8
};

// Listens on every local address at port and serves until the listener fails; returns that
// failure. Never returns otherwise.
Error ListenAndServe(const std::string& port, const router::Router& router, Options opts = {});

// Whether a Host header value is a host name, IPv4 address or bracketed IPv6 literal, with an
// optional port.
bool ValidHost(std::string_view host);

}  // namespace runbolt::httpd
