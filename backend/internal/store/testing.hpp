#pragma once
// Hooks for tests of the store: where the statement log goes, its slow threshold and clock, and
// a look inside an open database. Not used by the server.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "store/store.hpp"

namespace runbolt::store::testing {

// The statement log's descriptor (standard output by default).
void SetStatementLogFd(int fd);

// Statements slower than this (strictly) are logged as slow; 200 ms by default.
void SetSlowThreshold(std::int64_t ns);

// The monotonic clock that times statements, in nanoseconds; nullptr restores the steady clock.
using MonotonicClock = std::int64_t (*)();
void SetMonotonicClock(MonotonicClock clock);

struct WriterCounters {
  std::int64_t totalChanges = 0;     // sqlite3_total_changes64 of the writer connection
  std::int64_t writeStatements = 0;  // statements run on the writer that may change the file
};
// db must come from store::Open.
WriterCounters Counters(DB& db);

// Runs "PRAGMA <name>" on the writer and on every idle reader connection; one value each,
// the writer's first.
Result<std::vector<std::string>> PragmaOnAllConnections(DB& db, std::string_view name);

// Number of reader connections opened so far.
std::size_t ReaderCount(DB& db);

// Times the writer thread has looked at the file for changes by other programs.
std::uint64_t FileLooks(DB& db);

struct WriterQueue {
  std::size_t waiting = 0;  // writes in the queue, not counting the one running
  std::uint64_t taken = 0;  // writes the writer thread has taken from the queue so far
};
WriterQueue Queue(DB& db);

// Holds the writer connection: the writer thread takes the next write from the queue and then
// waits for the returned lock to be released, so later writes stay queued.
std::unique_lock<std::mutex> HoldWriter(DB& db);

}  // namespace runbolt::store::testing
