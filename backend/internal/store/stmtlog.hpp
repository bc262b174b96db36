#pragma once
// The statement log: failed and slow statements, written to standard output (apart from the
// process log on standard error), one write(2) per entry under a lock of its own.
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "errors/errors.hpp"
#include "model/time.hpp"

namespace runbolt::store::stmtlog {

// A value bound to a statement parameter.
using Value = std::variant<std::string_view, std::int64_t, model::Time>;

// The statement text with each parameter marker replaced by its value: text through
// log::Escape in double quotes (inner double quotes escaped with a backslash), instants as local
// date and time in double quotes, integers plain.
std::string Inline(std::string_view sql, std::span<const Value> values);

// A reading of the monotonic clock, in nanoseconds; taken before a statement runs.
std::int64_t Start();

// Logs the statement when it failed (err set) or took longer than the slow threshold; the
// error text goes through log::Escape. rows is
// the count of rows returned or changed, nullopt where not available. The statement text is
// built only when an entry is written.
void Finish(const std::source_location& loc, std::int64_t start, const Error& err,
            std::optional<std::int64_t> rows, std::string_view sql,
            std::span<const Value> values = {});

// The entry texts without the "\r\n" and date prefix; exposed for tests.
std::string FailedMessage(const std::source_location& loc, std::string_view error,
                          std::int64_t elapsed_ns, std::optional<std::int64_t> rows,
                          std::string_view sql);
std::string SlowMessage(const std::source_location& loc, std::int64_t elapsed_ns,
                        std::optional<std::int64_t> rows, std::string_view sql);

}  // namespace runbolt::store::stmtlog
