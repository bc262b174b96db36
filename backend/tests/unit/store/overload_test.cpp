// Writes the store refuses instead of running: deadlines behind a lock held by another process,
// the bound of the writer queue, and a database file removed or replaced under the store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "log/log.hpp"
#include "support/logcapture.hpp"

namespace runbolt::store {
namespace {

using namespace std::chrono_literals;
using testhelp::MakeScript;
using testhelp::Sql;
using testhelp::TempDir;

const model::Time kLater{model::Now().ns + 3600 * model::kSecond};

std::unique_ptr<DB> OpenWith(const std::string& path, Options opts) {
  auto db = Open(path, std::move(opts));
  EXPECT_FALSE(db.err) << db.err.text();
  if (db.err) return nullptr;
  Error err = Migrate(*db.value);
  EXPECT_FALSE(err) << err.text();
  return std::move(db.value);
}

Options Limits(std::chrono::milliseconds deadline, std::size_t maxQueued = 256) {
  Options o;
  o.writeDeadline = deadline;
  o.maxQueuedWrites = maxQueued;
  return o;
}

std::size_t RowCount(const std::string& path) {
  return std::stoul(*Sql(path, "SELECT count(*) FROM scripts")[0][0]);
}

// Another process's connection holding the write lock (BEGIN IMMEDIATE) until released.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~LockHolder() { release(); }
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Polls cond (which reads store state) until it holds; fails the test after 10 s.
template <class F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using ProcessLog = testsupport::ProcessLogCapture;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(WriteDeadline, AWriteWaitsForALockHeldElsewhereOnlyUntilItsDeadline) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  constexpr auto kDeadline = 400ms;
  auto db = OpenWith(path, Limits(kDeadline));
  ASSERT_TRUE(db);
  const model::Script kept = MakeScript("KeptRow1", kLater);
  ASSERT_FALSE(db->insertScript(kept));
  const auto writesBefore = testing::Counters(*db).writeStatements;

  LockHolder other(path);
  const auto start = std::chrono::steady_clock::now();
  Error err = db->insertScript(MakeScript("Blocked1", kLater));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, ErrBusy) << err.text();
  EXPECT_EQ(err.text(), "database is busy");
  EXPECT_GE(took, kDeadline - 50ms);  // it did wait for the lock
  EXPECT_LT(took, 5s);                // not the old fixed busy timeout
  EXPECT_EQ(testing::Counters(*db).writeStatements, writesBefore);

  // Reads are answered while the lock is held.
  auto found = db->findLive(kept.ID, model::Now());
  EXPECT_FALSE(found.err) << found.err.text();

  other.release();
  EXPECT_FALSE(db->insertScript(MakeScript("AfterIt1", kLater)));  // a fresh deadline
  EXPECT_EQ(RowCount(path), 2u);
}

TEST(WriteDeadline, QueuedWritesBehindALockFailWithinOneDeadlineNotOneEach) {
  TempDir dir;
  const std::string path = dir.file("queued.db");
  constexpr auto kDeadline = 1000ms;
  auto db = OpenWith(path, Limits(kDeadline));
  ASSERT_TRUE(db);
  const model::Script row = MakeScript("Owned001", kLater);
  ASSERT_FALSE(db->insertScript(row));

  const auto takenBefore = testing::Queue(*db).taken;
  LockHolder other(path);
  std::vector<Error> errs(3);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  {
    // Held while the three are queued, so they wait together.
    auto hold = testing::HoldWriter(*db);
    threads.emplace_back([&] { errs[0] = db->insertScript(MakeScript("Blocked1", kLater)); });
    threads.emplace_back([&] { errs[1] = db->deleteOwned(row.ID, row.AdminToken).err; });
    threads.emplace_back([&] { errs[2] = db->deleteExpired(model::Now()).err; });
    EXPECT_TRUE(Eventually([&] {
      auto q = testing::Queue(*db);
      return q.taken + q.waiting == takenBefore + 3;
    }));
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (const Error& err : errs) EXPECT_EQ(err, ErrBusy) << err.text();
  EXPECT_LT(took, 2 * kDeadline);  // one after another would take three
  other.release();
  EXPECT_EQ(Sql(path, "SELECT id FROM scripts"), testhelp::Rows{{row.ID}});
}

TEST(WriteDeadline, AQueuedWriteWhoseDeadlinePassedIsNotRun) {
  // The clock moves on by `step` at every reading: the caller stamps the deadline, the writer
  // thread reads the clock once more before running the write.
  struct Case {
    std::chrono::nanoseconds step;
    bool runs;
  };
  for (const Case c :
       {Case{4999ms, true}, Case{5s - 1ns, true}, Case{5s, false}, Case{6s, false}}) {
    SCOPED_TRACE(c.step.count());
    TempDir dir;
    const std::string path = dir.file("late.db");
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    Options opts;
    opts.clock = [now, step = c.step] {
      return std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(now->fetch_add(step.count())));
    };
    auto db = OpenWith(path, opts);
    ASSERT_TRUE(db);
    Error err = db->insertScript(MakeScript("LateRow1", kLater));
    if (c.runs) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err, ErrBusy) << err.text();
    }
    EXPECT_EQ(RowCount(path), c.runs ? 1u : 0u);
  }
}

TEST(WriterQueue, AWriteBeyondTheBoundFailsAtOnce) {
  TempDir dir;
  const std::string path = dir.file("bound.db");
  auto db = OpenWith(path, Limits(30s, 2));
  ASSERT_TRUE(db);
  const auto takenBefore = testing::Queue(*db).taken;

  std::vector<std::thread> threads;
  std::vector<Error> errs(3);
  std::future<Error> beyond;
  {
    auto hold = testing::HoldWriter(*db);
    // One taken by the writer thread (and waiting for the writer), two waiting in the queue.
    threads.emplace_back([&] { errs[0] = db->insertScript(MakeScript("Queued01", kLater)); });
    EXPECT_TRUE(Eventually([&] { return testing::Queue(*db).taken == takenBefore + 1; }));
    threads.emplace_back([&] { errs[1] = db->insertScript(MakeScript("Queued02", kLater)); });
    threads.emplace_back([&] { errs[2] = db->insertScript(MakeScript("Queued03", kLater)); });
    EXPECT_TRUE(Eventually([&] { return testing::Queue(*db).waiting == 2; }));

    beyond = std::async(std::launch::async,
                        [&] { return db->insertScript(MakeScript("Beyond01", kLater)); });
    // Answered while the queue is still full; a write that queued would wait for the hold.
    EXPECT_EQ(beyond.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(beyond.get(), ErrBusy);
  for (auto& t : threads) t.join();
  for (const Error& err : errs) EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(RowCount(path), 3u);
}

TEST(FileIdentity, WritesAreRefusedOnceThePathNamesAnotherFileOrNone) {
  struct Case {
    const char* name;
    void (*act)(const TempDir& dir, const std::string& path);
  };
  const Case cases[] = {
      {"unlinked with its -wal and -shm",
       [](const TempDir&, const std::string& path) {
         for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
       }},
      {"replaced by rename",
       [](const TempDir& dir, const std::string& path) {
         const std::string other = dir.file("other.db");
         Sql(other,
             "CREATE TABLE scripts (id TEXT PRIMARY KEY, content TEXT, runtime TEXT, "
             "admin_token TEXT, expires_at TEXT, created_at TEXT)");
         std::filesystem::rename(other, path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("gone.db");
    auto db = OpenWith(path, Options{});
    ASSERT_TRUE(db);
    const model::Script row = MakeScript("Before01", kLater);
    ASSERT_FALSE(db->insertScript(row));

    ProcessLog log;
    c.act(dir, path);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(db->insertScript(MakeScript("After001", kLater)), ErrFileReplaced);
      EXPECT_EQ(db->deleteOwned(row.ID, row.AdminToken).err, ErrFileReplaced);
      EXPECT_EQ(db->deleteExpired(model::Now()).err, ErrFileReplaced);
    }
    const std::string line =
        "database file " + path + " was removed or replaced; writes are refused until restart\n";
    EXPECT_EQ(Count(log.text(), line), 1u) << log.text();

    // Whatever file the path names now holds none of the refused rows.
    if (std::filesystem::exists(path)) {
      EXPECT_EQ(Sql(path, "SELECT id FROM scripts WHERE id LIKE 'After%'"), testhelp::Rows{});
    }
    // A file put back at the path later does not lift the refusal: it is not the one opened.
    if (!std::filesystem::exists(path)) Sql(path, "CREATE TABLE t (x)");
    EXPECT_EQ(db->insertScript(MakeScript("After002", kLater)), ErrFileReplaced);
  }
}

TEST(FileIdentity, TheConfiguredPathIsWhatTheLogNames) {
  // A relative path is logged as given, not resolved.
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.file(""));
  {
    auto db = OpenWith("relative.db", Options{});
    ASSERT_TRUE(db);
    ProcessLog log;
    std::filesystem::remove("relative.db");
    EXPECT_EQ(db->insertScript(MakeScript("After001", kLater)), ErrFileReplaced);
    EXPECT_NE(log.text().find(" database file relative.db was removed or replaced;"),
              std::string::npos)
        << log.text();
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace runbolt::store
