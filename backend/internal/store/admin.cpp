#include "store/admin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "store/sqlitedb.hpp"
#include "store/stmtlog.hpp"
#include "store/store.hpp"

namespace runbolt::store::admin {
namespace {

using stmtlog::Value;

// Content length in bytes: length() of a text value counts characters.
constexpr std::string_view kListLive =
    "SELECT `id`,`runtime`,`created_at`,`expires_at`,length(CAST(`content` AS BLOB)) "
    "FROM `scripts` WHERE expires_at > ? ORDER BY `created_at` DESC, `id` LIMIT ?";
constexpr std::string_view kLiveContent =
    "SELECT `content` FROM `scripts` WHERE id = ? AND expires_at > ? LIMIT 1";
constexpr std::string_view kDeleteByID = "DELETE FROM `scripts` WHERE id = ?";

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Removes a backup file that was not completed, with the rollback journal SQLite may have left.
void removeIncomplete(const std::string& file) {
  ::unlink(file.c_str());
  ::unlink((file + "-journal").c_str());
}

}  // namespace

Result<std::unique_ptr<sqlite::Connection>> OpenExisting(const std::string& path) {
  // Without SQLITE_OPEN_CREATE: a mistyped DB_PATH must not leave an empty database behind.
  auto conn = sqlite::Connection::Open(path, SQLITE_OPEN_READWRITE);
  if (conn.err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return Error::New("database file " + path + " does not exist");
    }
    return Error::New("cannot open database file " + path + ": " + conn.err.text());
  }
  sqlite3_busy_timeout(conn.value->handle(), kBusyTimeoutMs);
  return std::move(conn.value);
}

Error ListLive(sqlite::Connection& c, model::Time now, std::int64_t limit,
               const std::function<void(const Listed&)>& each) {
  auto st = c.prepare(kListLive);
  if (st.err) return st.err;
  const std::array<Value, 2> values{now, limit};
  BindValues(st.value, values);
  Error err;
  while (st.value.step(&err)) {
    each(Listed{st.value.getText(0), st.value.getText(1), st.value.getText(2), st.value.getText(3),
                st.value.getInt(4)});
  }
  return err;
}

Result<std::string> LiveContent(sqlite::Connection& c, std::string_view id, model::Time now) {
  auto st = c.prepare(kLiveContent);
  if (st.err) return st.err;
  const std::array<Value, 2> values{id, now};
  BindValues(st.value, values);
  Error err;
  if (st.value.step(&err)) return st.value.getText(0);
  if (err) return err;
  return ErrRecordNotFound;
}

Result<std::int64_t> DeleteByID(sqlite::Connection& c, std::string_view id) {
  auto st = c.prepare(kDeleteByID);
  if (st.err) return st.err;
  const std::array<Value, 1> values{id};
  BindValues(st.value, values);
  const std::int64_t before = c.totalChanges();
  Error err;
  st.value.step(&err);
  if (err) return err;
  return c.totalChanges() - before;
}

Error Backup(sqlite::Connection& src, const std::string& file) {
  // Reserve the name first: SQLite would open an existing file and write over it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Error::New(file + " already exists");
    return Error::New(errnoText("cannot create", file));
  }
  ::close(fd);
  Error err;
  {
    auto dest = sqlite::Connection::Open(file, SQLITE_OPEN_READWRITE);
    if (dest.err) {
      removeIncomplete(file);
      return dest.err;
    }
    sqlite3_busy_timeout(dest.value->handle(), kBusyTimeoutMs);
    sqlite3_backup* b = sqlite3_backup_init(dest.value->handle(), "main", src.handle(), "main");
    if (b == nullptr) {
      err = dest.value->lastError();
    } else {
      // All pages in one step: one read snapshot of the source, which in WAL mode does not hold
      // up the server's writes.
      const int rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) err = Error::New(sqlite3_errstr(rc));
    }
  }
  if (err) removeIncomplete(file);
  return err;
}

}  // namespace runbolt::store::admin
