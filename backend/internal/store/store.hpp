#pragma once
// The script store: one SQLite file holding the table `scripts` and its two indexes.
//
// Thread safety: one DB is shared by every request task and the sweeper. Writes go through
// one writer connection on a writer thread; reads take a reader connection from a pool, so
// lookups run in parallel and are not held up by a waiting write. All connections use WAL with
// synchronous=FULL.
//
// Every write has a deadline counted from the moment the store receives it. A write still
// queued when its deadline passes is not run; the running write waits for a lock held by
// another process only until its deadline; a write that finds the queue full fails at once.
// All three fail with ErrBusy, and in all three nothing was written.
//
// The store writes only into the file it opened: before every write it checks that the path
// still names that file. Once the file was removed or replaced, every later write fails with
// ErrFileReplaced (logged once) until the process restarts, and so does every lookup from the
// moment the store has noticed it (within fileCheckInterval): the rows still readable through
// open descriptors are those of a file nobody else sees any more.
//
// Other programs may change the file (an operator's sqlite3 session). The store looks at the
// file at least every fileCheckInterval and counts the commits made by anyone else; a copy of
// its rows (the read cache) compares that count on each use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "model/script.hpp"

namespace runbolt::store {

// The live lookup found no row. Logged by the statement log as "record not found".
extern const Error ErrRecordNotFound;
// The write was not run: its deadline passed while it waited, or the writer queue was full.
// Text "database is busy".
extern const Error ErrBusy;
// The write was not run: the path no longer names the file the store opened.
extern const Error ErrFileReplaced;

struct Options {
  // How long a write may wait, in the queue and for another process's lock together.
  std::chrono::milliseconds writeDeadline{5000};
  // Writes waiting behind the running one; a write beyond that fails at once.
  std::size_t maxQueuedWrites = 256;
  // The monotonic clock that deadlines are counted on; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // How often the writer thread, when no write comes, looks whether the file was changed by
  // another program or replaced (a real wait on the steady clock).
  std::chrono::milliseconds fileCheckInterval{250};
  // Whether a missing file is created; without, opening a missing file fails.
  bool createMissing = true;
};

class DB {
 public:
  virtual ~DB() = default;

  // INSERT INTO `scripts` (six columns) VALUES (?,?,?,?,?,?), in a transaction of its own.
  virtual Error insertScript(const model::Script& s,
                             std::source_location loc = std::source_location::current()) = 0;
  // SELECT * FROM `scripts` WHERE id = ? AND expires_at > ? ORDER BY `scripts`.`id` LIMIT 1.
  // ErrRecordNotFound when no row matches.
  virtual Result<model::Script> findLive(
      std::string_view id, model::Time now,
      std::source_location loc = std::source_location::current()) = 0;
  // DELETE FROM `scripts` WHERE id = ? AND admin_token = ?; the number of rows removed.
  virtual Result<std::int64_t> deleteOwned(
      std::string_view id, std::string_view digest,
      std::source_location loc = std::source_location::current()) = 0;
  // DELETE FROM `scripts` WHERE expires_at <= ?; the number of rows removed.
  virtual Result<std::int64_t> deleteExpired(
      model::Time now, std::source_location loc = std::source_location::current()) = 0;

  // The file as the store last saw it: a count that moves (never back) each time the store
  // notices commits by another program, or kFileLost once the path no longer names the file
  // opened (then lookups fail with ErrFileReplaced). One atomic load; any thread. A store that
  // is the only user of its data returns 0 for ever.
  static constexpr std::uint64_t kFileLost = ~std::uint64_t{0};
  virtual std::uint64_t outsideChanges() const { return 0; }
};

// Opens the database at path (creating it when missing, unless opts say not to) and queries the
// SQLite version.
Result<std::unique_ptr<DB>> Open(const std::string& path, Options opts = {});
// Brings the file to the schema: creates or migrates the table and creates missing indexes.
Error Migrate(DB& db);

}  // namespace runbolt::store
