#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "router/context.hpp"

namespace runbolt::middleware {

// The longest path text the request log writes, in bytes; a longer one is cut there.
inline constexpr std::size_t kLoggedPathBytes = 1024;

// The request log: one process-log entry "[status] METHOD /path (duration)" per request that
// runs a chain, written after the chain returns. The path is written through log::Escape, cut at
// kLoggedPathBytes, so a request can neither break the line nor make it long.
router::Handler Logger();

// Duration text: 0s, 812ns, 1.5µs, 3.041ms, 1m2.5s, 1h0m0s ...
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace runbolt::middleware
