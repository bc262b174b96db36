#pragma once
// How the handlers answer a write the store refused as busy (store::ErrBusy): 503 with a
// Retry-After of the store's default write deadline, by which a lock held elsewhere has
// usually been released or the queue has drained.
#include <string_view>

namespace runbolt::handler {

inline constexpr std::string_view kRetryAfterSeconds = "5";

}  // namespace runbolt::handler
