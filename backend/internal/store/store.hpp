#pragma once
// The script store: one SQLite file holding the table `scripts` and its two indexes.
//
// Thread safety: one DB is shared by every request task and the sweeper. Writes go through
// one writer connection under a mutex; reads take a reader connection from a pool, so lookups
// run in parallel. All connections use WAL with synchronous=FULL and a busy timeout.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "model/script.hpp"

namespace runbolt::store {

// The live lookup found no row. Logged by the statement log as "record not found".
extern const Error ErrRecordNotFound;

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
};

// Opens (creating when missing) the database at path and queries the SQLite version.
Result<std::unique_ptr<DB>> Open(const std::string& path);
// Brings the file to the schema: creates or migrates the table and creates missing indexes.
Error Migrate(DB& db);

}  // namespace runbolt::store
