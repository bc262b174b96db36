#pragma once
// The HTTP/1.1 server: one dual-stack listener, a coroutine per connection on the network
// threads, and handlers run on a worker pool so blocking store work never stalls other
// connections.
#include <string>

#include "errors/errors.hpp"
#include "router/router.hpp"

namespace runbolt::httpd {

struct Options {
  std::size_t max_header_bytes = 1 << 20;  // larger header blocks get 431
  std::size_t max_body_bytes = 1 << 20;    // larger bodies get 413
  unsigned network_threads = 0;            // 0: one per core
  unsigned worker_threads = 0;             // 0: 4 per core, at least 8
};

// Listens on every local address at port and serves until the listener fails; returns that
// failure. Never returns otherwise.
Error ListenAndServe(const std::string& port, const router::Router& router, Options opts = {});

// Whether a Host header value is a host name, IPv4 address or bracketed IPv6 literal, with an
// optional port.
bool ValidHost(std::string_view host);

}  // namespace runbolt::httpd
