#pragma once
// The store's DB over SQLite: one writer connection owned by a writer thread and a pool of
// reader connections, one per concurrently reading thread, each with its own prepared statements.
//
// Every write is handed to the writer thread, which runs them one after another, each in its
// own transaction, and wakes the caller once its commit is done. With writes from several
// threads, the next one starts the moment the previous commit returns; a mutex passed from
// thread to thread would leave the disk idle while the next holder wakes up.
//
// Deadlines: the caller stamps a write with its deadline before queueing it; the writer thread
// skips a write whose deadline has passed and gives the one it runs a busy timeout of the time
// left, so queued writes behind a lock held elsewhere all fail within one deadline, not one
// each. The file check is one stat(2) of the path per write, beside a commit that syncs.
//
// Changes by other programs: PRAGMA data_version on the writer connection moves only when
// another connection committed (the writer's own commits leave it alone, and the readers never
// write), so the writer thread reads it, with the file check, whenever fileCheckInterval has
// passed since its last look, between writes or after waiting that long for one. It publishes
// what it saw in one atomic (outsideChanges), which a lookup can read without any lock. A
// connection of its own for this would need a thread of its own; the writer thread is idle
// when there is time to look. While a write waits for another program's lock, the next look
// waits with it (at most the write deadline).
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "store/stmtlog.hpp"
#include "store/store.hpp"

namespace runbolt::store {

class SqliteDB final : public DB {
 public:
  static Result<std::unique_ptr<SqliteDB>> Open(const std::string& path, Options opts = {});
  ~SqliteDB() override;

  Error insertScript(const model::Script& s, std::source_location loc) override;
  Result<model::Script> findLive(std::string_view id, model::Time now,
                                 std::source_location loc) override;
  Result<std::int64_t> deleteOwned(std::string_view id, std::string_view digest,
                                   std::source_location loc) override;
  Result<std::int64_t> deleteExpired(model::Time now, std::source_location loc) override;
  std::uint64_t outsideChanges() const override { return outside_.load(std::memory_order_acquire); }

  // The writer connection, locked for the life of the returned guard (used by Migrate).
  struct Writer {
    std::unique_lock<std::mutex> lock;
    sqlite::Connection& conn;
  };
  Writer writer() { return Writer{std::unique_lock(writer_mu_), *writer_}; }

  // Statements run on the writer that may change the file (counted for tests).
  void countWrite() { write_statements_.fetch_add(1, std::memory_order_relaxed); }
  std::int64_t writeStatements() const { return write_statements_.load(); }

  // For tests: runs f on every idle reader connection under the pool lock.
  template <class F>
  void forEachIdleReader(F f) {
    std::lock_guard lock(pool_mu_);
    for (auto& r : idle_) f(*r);
  }
  std::size_t readerCount() {
    std::lock_guard lock(pool_mu_);
    return readers_opened_;
  }
  // For tests: how many times the writer thread has looked at the file.
  std::uint64_t fileLooks() const { return looks_.load(); }
  // For tests: writes waiting in the queue, and writes the writer thread has taken from it.
  std::pair<std::size_t, std::uint64_t> queueCounts() {
    std::lock_guard lock(queue_mu_);
    return {queue_.size(), taken_};
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  SqliteDB(std::string path, dev_t dev, ino_t ino, Options opts,
           std::unique_ptr<sqlite::Connection> writer, std::int64_t dataVersion);

  // Runs task on the writer thread and returns once it has run; false (task not run) when the
  // queue is full.
  bool onWriter(const std::function<void()>& task);
  void writerLoop();

  Result<std::int64_t> writeOne(const std::string& sql, std::span<const stmtlog::Value> values,
                                const std::source_location& loc);
  // The statement in a transaction of its own, unless the deadline has passed or the file is
  // not the one opened; on the writer thread, holding writer_mu_.
  Result<std::int64_t> writeOneNow(const std::string& sql, std::span<const stmtlog::Value> values,
                                   const std::source_location& loc, TimePoint deadline);
  // Whether path_ still names the file opened; logs and publishes kFileLost the first time it
  // does not. On the writer thread, holding writer_mu_.
  bool sameFile();
  // The file check and PRAGMA data_version, publishing a new count when another program has
  // committed. On the writer thread; skipped when writer_mu_ is held elsewhere (Migrate).
  void lookAtFile();
  Result<std::unique_ptr<sqlite::Connection>> takeReader();
  void returnReader(std::unique_ptr<sqlite::Connection> r);

  const std::string path_;
  const dev_t dev_;  // the file opened at path_
  const ino_t ino_;
  const Options opts_;      // clock always set
  bool file_lost_ = false;  // sticky once set; guarded by writer_mu_
  std::mutex writer_mu_;
  std::unique_ptr<sqlite::Connection> writer_;
  std::int64_t data_version_;  // the writer's PRAGMA data_version at the last look; writer_mu_
  // Stored by the writer thread only (under writer_mu_), loaded by any thread.
  std::atomic<std::uint64_t> outside_{0};
  std::atomic<std::uint64_t> looks_{0};
  std::atomic<std::int64_t> write_statements_{0};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  struct Job {
    explicit Job(const std::function<void()>* t) : task(t) {}
    const std::function<void()>* task;
    bool done = false;  // guarded by queue_mu_
    std::condition_variable cv;
  };
  std::deque<Job*> queue_;   // guarded by queue_mu_
  bool stopping_ = false;    // guarded by queue_mu_
  std::uint64_t taken_ = 0;  // guarded by queue_mu_

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;
  std::size_t readers_opened_ = 0;

  std::thread writer_thread_;  // last: starts once everything above exists
};

// Binds values to the statement's parameters in order; instants in their stored form.
void BindValues(sqlite::Statement& st, std::span<const stmtlog::Value> values);

}  // namespace runbolt::store
