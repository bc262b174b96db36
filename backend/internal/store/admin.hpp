#pragma once
// Operator queries: what the command line runs against the database file, apart from the
// server's DB. Each function runs on one connection opened by OpenExisting, on the caller's
// thread; the connection is the caller's alone. A server may be serving and writing the same
// file meanwhile: reads see a snapshot, writes wait for its write lock up to the busy timeout.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "model/time.hpp"
#include "store/sqlite.hpp"

namespace runbolt::store::admin {

// How long a command waits for a lock another process holds.
constexpr int kBusyTimeoutMs = 5000;

// Opens the database file at path for reading and writing. The file is never created: a
// missing file fails with "database file <path> does not exist".
Result<std::unique_ptr<sqlite::Connection>> OpenExisting(const std::string& path);

// One live script as listed: the instants in their stored UTC text.
struct Listed {
  std::string id;
  std::string runtime;
  std::string created_at;
  std::string expires_at;
  std::int64_t bytes = 0;  // content length in bytes
};

// Calls each for up to limit scripts whose expiry is later than now, newest first (by
// created_at, then id).
Error ListLive(sqlite::Connection& c, model::Time now, std::int64_t limit,
               const std::function<void(const Listed&)>& each);

// The content of the script with that id whose expiry is later than now; ErrRecordNotFound
// when there is none.
Result<std::string> LiveContent(sqlite::Connection& c, std::string_view id, model::Time now);

// Removes the script with that id whatever its token or expiry; the number of rows removed
// (0 or 1).
Result<std::int64_t> DeleteByID(sqlite::Connection& c, std::string_view id);

// Copies the database into a new file with SQLite's online backup: one read snapshot of the
// source, so the copy holds every transaction committed before it began and the server keeps
// writing meanwhile. The file is created with O_CREAT|O_EXCL (mode 0600): an existing file is
// never overwritten ("<file> already exists"). On failure the new file is removed again.
Error Backup(sqlite::Connection& src, const std::string& file);

}  // namespace runbolt::store::admin
