#pragma once
// The HTTP/1.1 server: one dual-stack listener and a coroutine per connection. There is one
// single-threaded event loop per core, and each connection lives on one of them, so a request
// that only reads is parsed, handled and answered on one thread with no hand-over and no lock.
// Requests that change something (any method but GET and HEAD) wait on the disk: their handlers
// run on a small worker pool, so that no event loop ever waits for an fsync.
#include <string>

#include "errors/errors.hpp"
#include "router/router.hpp"

namespace runbolt::httpd {

struct Options {
  std::size_t max_header_bytes = 1 << 20;  // larger header blocks get 431
  std::size_t max_body_bytes = 1 << 20;    // larger bodies get 413
  std::size_t max_header_fields = 100;     // more header (and trailer) fields get 431
  unsigned loops = 0;    // event loops, one thread each; 0: one per core this process may use
  unsigned workers = 0;  // threads for requests that may block; 0: 4
};

// Listens on every local address at port and serves until the listener fails; returns that
// failure. Never returns otherwise.
Error ListenAndServe(const std::string& port, const router::Router& router, Options opts = {});

// Whether a Host header value is a host name, IPv4 address or bracketed IPv6 literal, with an
// optional port.
bool ValidHost(std::string_view host);

}  // namespace runbolt::httpd
