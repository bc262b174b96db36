#pragma once
#include <chrono>
#include <string>

#include "router/context.hpp"

namespace runbolt::middleware {

// The request log: one process-log entry "[status] METHOD /path (duration)" per request that
// runs a chain, written after the chain returns.
router::Handler Logger();

// Duration text: 0s, 812ns, 1.5µs, 3.041ms, 1m2.5s, 1h0m0s ...
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace runbolt::middleware
