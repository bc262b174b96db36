#pragma once
// The HTTP/1.1 server: one dual-stack listener and a coroutine per connection. There is one
// single-threaded event loop per core, and each connection lives on one of them, so a request
// that only reads is parsed, handled and answered on one thread with no hand-over and no lock.
// Requests that change something (any method but GET and HEAD) wait on the disk: their handlers
// run on a small worker pool, so that no event loop ever waits for an fsync.
//
// Every connection is bounded: deadlines for its header block, its body, its answer and its
// idle time between requests; a cap on the connections one client may hold; and when the
// process runs short of descriptors, the longest idle connections are closed so that a new
// client still gets in. Requests for the worker pool beyond its bounds are refused with 503.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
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

  // A connection that misses one of these is closed without an answer and without a log line.
  // Time spent inside a handler has no deadline.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(60);  // whole header
  // block, from its first byte (a new connection: from accept)
  std::chrono::nanoseconds read_body_timeout = std::chrono::seconds(60);  // without progress
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);      // without progress
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(75);       // between requests

  // Concurrent connections per client (an IPv4 address, or the /64 of an IPv6 address); a
  // connection over it is closed at once. Peers for which uncapped_peer (given the address's 4
  // or 16 bytes, an IPv4-mapped address as its 4) returns true are not counted.
  std::size_t max_conns_per_client = 128;
  std::function<bool(std::span<const std::uint8_t>)> uncapped_peer;

  // Open connections at most; more close the longest idle ones. 0: the descriptor limit less
  // the descriptors open when the server starts and descriptor_reserve (for the database,
  // logs and files opened while answering).
  std::size_t max_connections = 0;
  std::size_t descriptor_reserve = 64;

  // Requests for the worker pool: at most this many waiting for it or running on it, and none
  // waiting longer than max_pool_wait before its handler starts. The rest get 503 with
  // Retry-After and the connection is closed.
  std::size_t max_pool_requests = 256;
  std::chrono::nanoseconds max_pool_wait = std::chrono::seconds(5);
};

// Reads the connection settings from the environment through getenv: READ_HEADER_TIMEOUT,
// READ_BODY_TIMEOUT, WRITE_TIMEOUT and IDLE_TIMEOUT (seconds, decimals allowed, above 0) and
// MAX_CONNS_PER_CLIENT (a whole number, 1 or more). Unset or empty leaves the default. A value
// that does not parse gives the error `invalid <NAME> value "<text>"`.
Error OptionsFromEnv(const std::function<const char*(const char*)>& getenv, Options* opts);

// Listens on every local address at port and serves until the listener fails; returns that
// failure. Never returns otherwise.
Error ListenAndServe(const std::string& port, const router::Router& router, Options opts = {});

// Whether a Host header value is a host name, IPv4 address or bracketed IPv6 literal, with an
// optional port.
bool ValidHost(std::string_view host);

}  // namespace runbolt::httpd
