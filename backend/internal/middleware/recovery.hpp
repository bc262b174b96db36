#pragma once
#include <exception>
#include <string>

#include "router/context.hpp"

namespace runbolt::middleware {

// Catches any failure that escapes a later handler: an ordinary failure is answered 500 with an
// empty body; a broken connection gets no answer. Either way a red report goes to standard
// error through Recovery's own logger; the failure text in it goes through log::Escape.
router::Handler Recovery();

// Recovery's report writer (tests redirect it).
void SetRecoveryFd(int fd);

// Whether the failure is a broken connection (a system error whose text mentions a broken pipe
// or a reset connection).
bool IsBrokenConnection(const std::exception& e);

// The request line and headers as received, CR LF separated, with the Authorization value and
// every `token` query value masked as "*". The text of each part goes through log::Escape, so
// the CR LF between lines are the only control bytes in the result.
std::string MaskedRequestDump(const router::Request& req);

}  // namespace runbolt::middleware
