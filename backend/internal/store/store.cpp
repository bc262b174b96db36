/*
 * Implements the store on SQLite. SqliteDB::Open opens and configures the writer connection,
 * records the file's device and inode and its data_version, then starts the writer thread. Each
 * write builds its values and calls writeOne, which stamps a deadline and hands a closure to
 * onWriter. writerLoop runs queued jobs one at a time under writer_mu_, and writeOneNow gives each
 * job its own transaction. A lookup takes a pooled reader connection, runs a cached SELECT and
 * returns the connection to the pool. Between jobs the loop calls lookAtFile, which moves outside_
 * forward or sets it to kFileLost.
 */
#include "store/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "log/log.hpp"
#include "store/sqlitedb.hpp"
#include "store/stmtlog.hpp"
#include "store/testing.hpp"

namespace runbolt::store {

// Shared error values that callers can compare results against.
const Error ErrRecordNotFound = Error::New("record not found");
const Error ErrBusy = Error::New("database is busy");
const Error ErrFileReplaced = Error::New("database file was removed or replaced");

namespace {

using stmtlog::Value;

// The six markers take values in the order insertScript lists them.
const std::string kInsert =
    "INSERT INTO `scripts` (`id`,`content`,`runtime`,`admin_token`,`expires_at`,`created_at`) "
    "VALUES (?,?,?,?,?,?)";
// Because of the strict ">", a row whose expires_at equals now is no longer live, and
// kDeleteExpired's "<=" removes that same row.
const std::string kFindLive =
    "SELECT * FROM `scripts` WHERE id = ? AND expires_at > ? ORDER BY `scripts`.`id` LIMIT 1";
const std::string kDeleteOwned = "DELETE FROM `scripts` WHERE id = ? AND admin_token = ?";
const std::string kDeleteExpired = "DELETE FROM `scripts` WHERE expires_at <= ?";
const std::string kDataVersion = "PRAGMA data_version";

// Readers wait this long for the rare lock a WAL reader needs, and so does the writer while
// migrating at start; for each write the writer's wait is set from the write's deadline.
constexpr int kBusyTimeoutMs = 5000;

// Settings every connection gets: wait for locks instead of failing at once, WAL, and a sync
// on every commit (an answered write survives a crash and a power loss).
Error configure(sqlite::Connection& c) {
  sqlite3_busy_timeout(c.handle(), kBusyTimeoutMs);
  if (Error err = c.exec("PRAGMA journal_mode=WAL")) return err;
  return c.exec("PRAGMA synchronous=FULL");
}

}  // namespace

void BindValues(sqlite::Statement& st, std::span<const Value> values) {
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const Value& v : values) {
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      st.bind(i, *text);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      st.bind(i, *n);
    } else {
      // Instants are bound as text in stored form, and readScript reads them back with
      // ParseStored.
      st.bind(i, model::FormatStored(std::get<model::Time>(v)));
    }
    ++i;
  }
}

namespace {

// Whether the connection's last failure was a lock held elsewhere (SQLITE_BUSY and its
// extended codes).
bool busy(sqlite::Connection& c) { return (sqlite3_errcode(c.handle()) & 0xff) == SQLITE_BUSY; }

// The connection's PRAGMA data_version. The look never waits for a lock: a busy file counts as
// changed, which costs the cache its rows and nothing else.
Result<std::int64_t> dataVersion(sqlite::Connection& c) {
  // The timeout is zeroed only for this look. No return comes before the restore below, so every
  // path resets it to kBusyTimeoutMs.
  sqlite3_busy_timeout(c.handle(), 0);
  auto st = c.cached(kDataVersion);
  Result<std::int64_t> out;
  if (st.err) {
    out.err = st.err;
  } else {
    sqlite::ResetOnExit reset(*st.value);
    if (st.value->step(&out.err)) {
      out.value = st.value->getInt(0);
    } else if (!out.err) {
      out.err = Error::New("PRAGMA data_version returned no row");
    }
  }
  sqlite3_busy_timeout(c.handle(), kBusyTimeoutMs);
  return out;
}

bool columnIs(const char* name, std::string_view want) {
  // The comparison ignores case, so a column named "ID" still matches; a null name matches
  // nothing.
  return name != nullptr && sqlite3_stricmp(name, std::string(want).c_str()) == 0;
}

// Maps the current row onto a record by column name; unknown columns are ignored.
Error readScript(const sqlite::Statement& st, model::Script* s) {
  for (int i = 0; i < st.columnCount(); ++i) {
    const char* name = st.columnName(i);
    if (columnIs(name, "id")) {
      s->ID = st.getText(i);
    } else if (columnIs(name, "content")) {
      s->Content = st.getText(i);
    } else if (columnIs(name, "runtime")) {
      s->Runtime = st.getText(i);
    } else if (columnIs(name, "admin_token")) {
      s->AdminToken = st.getText(i);
    } else if (columnIs(name, "expires_at") || columnIs(name, "created_at")) {
      // A timestamp that fails to parse stops the mapping with that error; findLive clears the
      // record whose fields were already filled.
      auto t = model::ParseStored(st.getText(i));
      if (t.err) return t.err;
      (columnIs(name, "expires_at") ? s->ExpiresAt : s->CreatedAt) = t.value;
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SqliteDB>> SqliteDB::Open(const std::string& path, Options opts) {
  auto conn = sqlite::Connection::Open(
      path, SQLITE_OPEN_READWRITE | (opts.createMissing ? SQLITE_OPEN_CREATE : 0));
  if (conn.err) return conn.err;
  // The version text is not kept; only an error from this query stops Open.
  auto version = conn.value->queryText("select sqlite_version()");
  if (version.err) return version.err;
  if (Error err = configure(*conn.value)) return err;
  // The file exists now (setting WAL wrote its header): remember which one it is.
  struct stat st {};
  // The device and inode pair identifies this file; sameFile later compares the path against it.
  if (::stat(path.c_str(), &st) != 0) {
    return Error::New("stat " + path + ": " + std::strerror(errno));
  }
  // This becomes lookAtFile's baseline. dataVersion does not wait, so a file busy at start makes
  // Open fail.
  auto dataVer = dataVersion(*conn.value);
  if (dataVer.err) return dataVer.err;
  // Default clock for write deadlines when the caller supplied none.
  if (!opts.clock) opts.clock = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<SqliteDB>(new SqliteDB(path, st.st_dev, st.st_ino, std::move(opts),
                                                std::move(conn.value), dataVer.value));
}

// writer_thread_ is declared last, so the thread starts only after every other member is
// initialized.
SqliteDB::SqliteDB(std::string path, dev_t dev, ino_t ino, Options opts,
                   std::unique_ptr<sqlite::Connection> writer, std::int64_t dataVersion)
    : path_(std::move(path)),
      dev_(dev),
      ino_(ino),
      opts_(std::move(opts)),
      writer_(std::move(writer)),
      data_version_(dataVersion),
      writer_thread_([this] { writerLoop(); }) {}

SqliteDB::~SqliteDB() {
  {
    std::lock_guard lock(queue_mu_);
    // Set under queue_mu_ so the loop's wait predicate sees it. The loop returns only once the
    // queue is empty, so writes already queued still run.
    stopping_ = true;
  }
  queue_cv_.notify_one();
  writer_thread_.join();
}

void SqliteDB::writerLoop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextLook = Clock::now() + opts_.fileCheckInterval;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    // The wait ends at nextLook even with no work, so an idle store still looks at its file.
    queue_cv_.wait_until(lock, nextLook, [this] { return stopping_ || !queue_.empty(); });
    if (!queue_.empty()) {
      Job* job = queue_.front();
      queue_.pop_front();
      ++taken_;
      // queue_mu_ is released while the task runs, so other threads can keep queueing behind it.
      lock.unlock();
      {
        std::lock_guard writer(writer_mu_);
        (*job->task)();
      }
      lock.lock();
      // The Job lives on the waiting caller's stack and may be gone once queue_mu_ is released, so
      // nothing touches it after this notify.
      job->done = true;
      job->cv.notify_one();
    } else if (stopping_) {
      return;  // nothing left to write
    }
    // Due also while writes keep coming, so a steady stream of them does not put it off.
    if (Clock::now() >= nextLook) {
      lock.unlock();
      lookAtFile();
      lock.lock();
      // The next interval is measured from the end of this look.
      nextLook = Clock::now() + opts_.fileCheckInterval;
    }
  }
}

void SqliteDB::lookAtFile() {
  // try_to_lock means the writer thread never blocks here while Migrate or a test holds
  // writer_mu_.
  std::unique_lock writer(writer_mu_, std::try_to_lock);
  if (!writer.owns_lock()) return;  // Migrate (or a test) has the writer: look next time
  looks_.fetch_add(1, std::memory_order_relaxed);
  if (!sameFile()) return;
  auto version = dataVersion(*writer_);
  if (!version.err && version.value == data_version_) return;
  // Changed, or unknown (busy, failing): either way the copies must be read again.
  if (!version.err) data_version_ = version.value;
  // Only this thread stores outside_, under writer_mu_, so a load followed by a store acts as an
  // increment. When the look fails, data_version_ keeps its old value and the next successful look
  // compares against it.
  outside_.store(outside_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool SqliteDB::onWriter(const std::function<void()>& task) {
  Job job(&task);
  std::unique_lock lock(queue_mu_);
  // With maxQueuedWrites jobs already waiting, the call returns false at once. A job being run has
  // been popped and no longer counts.
  if (queue_.size() >= opts_.maxQueuedWrites) return false;
  queue_.push_back(&job);
  queue_cv_.notify_one();
  // The task reference stays valid because this frame waits until the writer thread has run the
  // task and marked it done.
  job.cv.wait(lock, [&] { return job.done; });
  return true;
}

Result<std::int64_t> SqliteDB::writeOne(const std::string& sql, std::span<const Value> values,
                                        const std::source_location& loc) {
  // The deadline is stamped before queueing, so time spent waiting in the queue counts against it.
  const TimePoint deadline = opts_.clock() + opts_.writeDeadline;
  Result<std::int64_t> result;
  if (!onWriter([&] { result = writeOneNow(sql, values, loc, deadline); })) {
    // Rejected before it was queued, so it is logged with an elapsed time of about zero.
    stmtlog::Finish(loc, stmtlog::Start(), ErrBusy, std::nullopt, sql, values);
    return ErrBusy;
  }
  return result;
}

bool SqliteDB::sameFile() {
  if (file_lost_) return false;
  struct stat st {};
  // A failed stat, or a different device or inode (the file was deleted or renamed over), counts
  // as lost.
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
  file_lost_ = true;
  outside_.store(kFileLost, std::memory_order_release);
  log::Printf("database file {} was removed or replaced; writes are refused until restart", path_);
  return false;
}

Result<std::int64_t> SqliteDB::writeOneNow(const std::string& sql, std::span<const Value> values,
                                           const std::source_location& loc, TimePoint deadline) {
  const std::int64_t start = stmtlog::Start();
  auto fail = [&](Error err) -> Result<std::int64_t> {
    stmtlog::Finish(loc, start, err, std::nullopt, sql, values);
    return err;
  };
  // Rounding up keeps 0.3 ms of remaining time as 1 ms, so the write still runs; only a deadline
  // already passed gives 0 or less.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - opts_.clock());
  if (left.count() <= 0) return fail(ErrBusy);
  if (!sameFile()) return fail(ErrFileReplaced);
  // Wait for another process's lock only as long as this write may still wait.
  sqlite3_busy_timeout(writer_->handle(), static_cast<int>(std::min<std::int64_t>(
                                              left.count(), std::numeric_limits<int>::max())));
  // The Transaction destructor rolls back on every early return below.
  sqlite::Transaction tx(*writer_);
  // BEGIN IMMEDIATE takes the write lock; if the timeout runs out waiting for it, the error
  // reported is ErrBusy.
  if (Error err = tx.begin()) return fail(busy(*writer_) ? ErrBusy : err);
  auto st = writer_->cached(sql);
  if (st.err) return fail(st.err);
  sqlite::ResetOnExit reset(*st.value);
  BindValues(*st.value, values);
  // The difference in totalChanges across the step is the number of rows this statement changed.
  const std::int64_t before = writer_->totalChanges();
  Error err;
  st.value->step(&err);
  // The statement is reset before COMMIT so it is no longer active when the transaction ends.
  st.value->reset();
  // Counted even when the step failed, since the statement ran on the writer.
  countWrite();
  if (err) return fail(err);
  const std::int64_t rows = writer_->totalChanges() - before;
  // COMMIT in WAL mode needs no lock beyond the one BEGIN IMMEDIATE took; should it still report
  // busy, the transaction is rolled back on return, so nothing was written.
  if (Error cerr = tx.commit()) return fail(busy(*writer_) ? ErrBusy : cerr);
  stmtlog::Finish(loc, start, {}, rows, sql, values);
  return rows;
}

Result<std::unique_ptr<sqlite::Connection>> SqliteDB::takeReader() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      // The most recently returned connection is reused first.
      auto r = std::move(idle_.back());
      idle_.pop_back();
      return r;
    }
  }
  // Opened outside pool_mu_ so a slow open does not hold up other threads. There is no CREATE
  // flag, so a missing file fails the open.
  auto conn = sqlite::Connection::Open(path_, SQLITE_OPEN_READWRITE);
  if (conn.err) return conn.err;
  if (Error err = configure(*conn.value)) return err;
  // A reader never writes; make that a property of the connection.
  if (Error err = conn.value->exec("PRAGMA query_only=1")) return err;
  std::lock_guard lock(pool_mu_);
  // Counts every reader opened, including those now in use; a reader whose configuration failed is
  // dropped without being counted.
  ++readers_opened_;
  return conn;
}

void SqliteDB::returnReader(std::unique_ptr<sqlite::Connection> r) {
  std::lock_guard lock(pool_mu_);
  idle_.push_back(std::move(r));
}

Error SqliteDB::insertScript(const model::Script& s, std::source_location loc) {
  const std::array<Value, 6> values{s.ID,         s.Content,   s.Runtime,
                                    s.AdminToken, s.ExpiresAt, s.CreatedAt};
  return writeOne(kInsert, values, loc).err;
}

Result<model::Script> SqliteDB::findLive(std::string_view id, model::Time now,
                                         std::source_location loc) {
  const std::array<Value, 2> values{id, now};
  // After the file is lost, reads are refused too, before a reader connection is taken.
  if (outsideChanges() == kFileLost) {
    stmtlog::Finish(loc, stmtlog::Start(), ErrFileReplaced, std::nullopt, kFindLive, values);
    return ErrFileReplaced;
  }
  auto reader = takeReader();
  if (reader.err) return reader.err;
  const std::int64_t start = stmtlog::Start();
  Result<model::Script> out;
  std::optional<std::int64_t> rows;
  // rows is 1 for a match, 0 for none, and nullopt for any other error.
  if (auto st = reader.value->cached(kFindLive); st.err) {
    out.err = st.err;
  } else {
    sqlite::ResetOnExit reset(*st.value);
    BindValues(*st.value, values);
    if (st.value->step(&out.err)) {
      out.err = readScript(*st.value, &out.value);
      if (!out.err) rows = 1;
    } else if (!out.err) {
      out.err = ErrRecordNotFound;
      rows = 0;
    }
  }
  stmtlog::Finish(loc, start, out.err, rows, kFindLive, values);
  // The reader goes back to the pool on every path; its cached statement was reset when the block
  // above ended.
  returnReader(std::move(reader.value));
  // On error, any fields partly filled by readScript are discarded.
  if (out.err) out.value = {};
  return out;
}

Result<std::int64_t> SqliteDB::deleteOwned(std::string_view id, std::string_view digest,
                                           std::source_location loc) {
  const std::array<Value, 2> values{id, digest};
  // The result is the number of rows deleted, 0 when the id is unknown or the digest does not
  // match admin_token.
  return writeOne(kDeleteOwned, values, loc);
}

Result<std::int64_t> SqliteDB::deleteExpired(model::Time now, std::source_location loc) {
  const std::array<Value, 1> values{now};
  return writeOne(kDeleteExpired, values, loc);
}

Result<std::unique_ptr<DB>> Open(const std::string& path, Options opts) {
  auto db = SqliteDB::Open(path, std::move(opts));
  if (db.err) return db.err;
  return std::unique_ptr<DB>(std::move(db.value));
}

namespace testing {

WriterCounters Counters(DB& db) {
  auto& s = dynamic_cast<SqliteDB&>(db);
  // The guard holds writer_mu_ while both counters are read, so no write runs between the two
  // readings.
  auto w = s.writer();
  return WriterCounters{w.conn.totalChanges(), s.writeStatements()};
}

Result<std::vector<std::string>> PragmaOnAllConnections(DB& db, std::string_view name) {
  auto& s = dynamic_cast<SqliteDB&>(db);
  const std::string sql = "PRAGMA " + std::string(name);
  std::vector<std::string> out;
  Error err;
  auto one = [&](sqlite::Connection& c) {
    auto v = c.queryText(sql);
    if (v.err) err = v.err;
    // Each connection adds one entry, an empty string for no value, even after an error; the last
    // error seen is returned.
    out.push_back(v.value.value_or(""));
  };
  {
    auto w = s.writer();
    // The writer lock is released before the readers are walked, so the two locks are never held
    // together.
    one(w.conn);
  }
  s.forEachIdleReader(one);
  if (err) return err;
  return out;
}

std::size_t ReaderCount(DB& db) { return dynamic_cast<SqliteDB&>(db).readerCount(); }

std::uint64_t FileLooks(DB& db) { return dynamic_cast<SqliteDB&>(db).fileLooks(); }

WriterQueue Queue(DB& db) {
  auto [waiting, taken] = dynamic_cast<SqliteDB&>(db).queueCounts();
  return WriterQueue{waiting, taken};
}

std::unique_lock<std::mutex> HoldWriter(DB& db) {
  // Moving the lock out of the Writer keeps writer_mu_ held after the guard is destroyed; while it
  // is held, writes stall and lookAtFile skips its look.
  return std::move(dynamic_cast<SqliteDB&>(db).writer().lock);
}

}  // namespace testing
}  // namespace runbolt::store
