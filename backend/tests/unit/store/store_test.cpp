/*
 * Tests the store against a freshly migrated database file: live lookup and expiry sweep
 * boundaries, the stored instant text, duplicate ids, owner deletes, connection settings, open
 * failures, the statement log entries and concurrent readers and writers. StoreTest gives each
 * test its own temp directory and migrated DB in SetUp. FakeClockTest adds a stepping monotonic
 * clock and puts the clock and slow threshold back in TearDown. Log checks match the whole
 * captured text against a regex made of a timestamp prefix plus literal text passed through
 * RegexQuote, so only the stamp and elapsed time may vary.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "log/log.hpp"

namespace runbolt::store {
namespace {

using testhelp::LogCapture;
using testhelp::MakeScript;
using testhelp::Sql;
using testhelp::TempDir;

// Nanoseconds in a millisecond, the unit that fake_step and the slow threshold are given in.
constexpr std::int64_t kMs = 1'000'000;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("runbolt.db");
    // An ASSERT failing inside SetUp stops the test body from running with a null db_.
    db_ = testhelp::OpenMigrated(path_);
    ASSERT_TRUE(db_);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

TEST_F(StoreTest, LiveLookupNeedsExpiryStrictlyLater) {
  // The odd nanosecond part makes the round-trip equality below check precision down to the
  // nanosecond.
  const model::Time expires{1'900'000'000 * model::kSecond + 987654321};
  const model::Script s = MakeScript("Ab3dE6gH", expires);
  ASSERT_FALSE(db_->insertScript(s));

  auto before = db_->findLive(s.ID, model::Time{expires.ns - 1});
  ASSERT_FALSE(before.err) << before.err.text();
  EXPECT_EQ(before.value, s);  // every field, instants to the nanosecond

  // A row is live only while expires_at is strictly after now, so a lookup at exactly the expiry
  // instant finds nothing.
  auto at = db_->findLive(s.ID, expires);
  EXPECT_TRUE(at.err == ErrRecordNotFound);
  EXPECT_EQ(at.value, model::Script{});

  auto sweep_early = db_->deleteExpired(model::Time{expires.ns - 1});
  ASSERT_FALSE(sweep_early.err);
  EXPECT_EQ(sweep_early.value, 0);
  // The sweep is the complement of the lookup: one nanosecond early it removes 0 rows, and at the
  // expiry instant it removes 1.
  auto sweep = db_->deleteExpired(expires);
  ASSERT_FALSE(sweep.err);
  EXPECT_EQ(sweep.value, 1);
  EXPECT_TRUE(db_->findLive(s.ID, model::Time{expires.ns - 1}).err == ErrRecordNotFound);
}

TEST_F(StoreTest, InstantsAreStoredAsSortableUtcText) {
  const model::Time t{1'700'000'000 * model::kSecond + 5};
  ASSERT_FALSE(db_->insertScript(MakeScript("Ab3dE6gH", t)));
  auto rows = Sql(path_, "SELECT expires_at FROM scripts");
  ASSERT_EQ(rows.size(), 1u);
  // 1,700,000,000 s plus 5 ns is stored with all nine fraction digits (.000000005) and a Z, so
  // text order matches time order.
  EXPECT_EQ(rows[0][0], "2023-11-14T22:13:20.000000005Z");
}

TEST_F(StoreTest, DuplicateIdFailsAndLeavesStoredRowUnchanged) {
  const model::Time now = model::Now();
  // Even an expired stored row blocks a new insert with the same id, and the final count of 2
  // shows that neither insert replaced its row.
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "stored row expired" : "stored row live");
    const std::string id = expired ? "Expired1" : "LiveRow1";
    const model::Time expires{expired ? now.ns - model::kSecond : now.ns + 3600 * model::kSecond};
    const model::Script stored = MakeScript(id, expires);
    ASSERT_FALSE(db_->insertScript(stored));

    model::Script other = MakeScript(id, model::Time{now.ns + 7200 * model::kSecond});
    other.Content = "other";
    other.AdminToken = std::string(64, 'b');
    Error err = db_->insertScript(other);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "UNIQUE constraint failed: scripts.id");

    auto back = db_->findLive(id, model::Time{expires.ns - 1});
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value, stored);
  }
  EXPECT_EQ(Sql(path_, "SELECT count(*) FROM scripts")[0][0], "2");
}

TEST_F(StoreTest, OwnerDeleteNeedsIdAndDigest) {
  const model::Script s = MakeScript("Ab3dE6gH", model::Time{model::Now().ns + model::kSecond});
  ASSERT_FALSE(db_->insertScript(s));
  struct Case {
    const char* name;
    std::string id;
    std::string digest;
    std::int64_t removed;
  };
  // Ids are matched case-sensitively, and a second delete of the same pair reports 0 rows rather
  // than an error.
  for (const Case& c : std::vector<Case>{
           {"wrong digest", s.ID, std::string(64, 'f'), 0},
           {"unknown id", "Nope0000", s.AdminToken, 0},
           {"id differs in case", "ab3de6gh", s.AdminToken, 0},
           {"right pair", s.ID, s.AdminToken, 1},
           {"already gone", s.ID, s.AdminToken, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto r = db_->deleteOwned(c.id, c.digest);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, c.removed);
  }
}

TEST_F(StoreTest, SettingsOfEveryConnection) {
  db_->findLive("Ab3dE6gH", model::Now());  // opens a reader
  ASSERT_EQ(testing::ReaderCount(*db_), 1u);
  struct Case {
    const char* pragma;
    std::string want;
  };
  for (const Case& c :
       {Case{"synchronous", "2"}, Case{"journal_mode", "wal"}, Case{"busy_timeout", "5000"}}) {
    auto values = testing::PragmaOnAllConnections(*db_, c.pragma);
    ASSERT_FALSE(values.err) << values.err.text();
    // Two values, the writer's and the one reader's; synchronous 2 is FULL.
    EXPECT_THAT(values.value, ::testing::ElementsAre(c.want, c.want)) << c.pragma;
  }
}

TEST(Open, FailuresReturnTheSqliteError) {
  TempDir dir;
  const std::string garbage = dir.file("garbage.db");
  // 4096 bytes of 'x' make a file whose header SQLite rejects as not a database.
  std::ofstream(garbage) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{dir.file("missing/dir/runbolt.db"), "unable to open database file"},
                        Case{garbage, "file is not a database"}}) {
    auto db = Open(c.path);
    EXPECT_FALSE(db.value);
    EXPECT_EQ(db.err.text(), c.error) << c.path;
  }
}

// ---- statement log ----

std::string RegexQuote(std::string_view s) {
  // Escapes every regex metacharacter so that literal log text, such as brackets, dots in paths
  // and colour codes, matches only itself.
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

bool FullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Each entry begins with CR LF and a local date and time to the second.
const std::string kStamp = R"(\r\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST_F(StoreTest, LookupThatFindsNothingLogsRecordNotFound) {
  LogCapture log(dir_);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The process log goes to a pipe so the end of the test can show that nothing was written there.
  log::SetFd(pipe_fds[1]);

  const model::Time now{1'700'000'000 * model::kSecond + 120'000'000};
  // The entry names the caller's file and line, so the expected line is that of the lookup call.
  const int line = __LINE__ + 1;
  auto r = db_->findLive("no\"such", now);
  EXPECT_TRUE(r.err == ErrRecordNotFound);
  EXPECT_EQ(r.err.text(), "record not found");

  const std::string want = "\x1b[31;1m" + std::string(__FILE__) + ":" + std::to_string(line) +
                           " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[";
  const std::string want_tail =
      "ms] \x1b[34;1m[rows:0]\x1b[0m SELECT * FROM `scripts` WHERE id = \"no\\\"such\" AND "
      "expires_at > \"" +
      model::FormatLocalMillis(now) + "\" ORDER BY `scripts`.`id` LIMIT 1\n";
  // The elapsed time is real here and only its form, digits with three decimals, is checked.
  EXPECT_TRUE(
      FullMatch(log.text(), kStamp + RegexQuote(want) + R"(\d+\.\d{3})" + RegexQuote(want_tail)))
      << log.text();

  // Nothing goes to the process log.
  log::SetFd(STDERR_FILENO);
  // With the write end closed, a read of 0 bytes means the pipe stayed empty.
  close(pipe_fds[1]);
  char buf[64];
  EXPECT_EQ(read(pipe_fds[0], buf, sizeof buf), 0);
  close(pipe_fds[0]);
}

std::atomic<std::int64_t> fake_now{0};
std::atomic<std::int64_t> fake_step{0};
// Returns the current reading and then advances it by fake_step, so a statement's start and finish
// readings differ by exactly one step.
std::int64_t FakeClock() { return fake_now.fetch_add(fake_step.load()); }

class FakeClockTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    testing::SetMonotonicClock(&FakeClock);
  }
  void TearDown() override {
    // fake_now and fake_step are file-level globals, so the real clock and the 200 ms threshold
    // are restored for the tests that follow.
    testing::SetMonotonicClock(nullptr);
    testing::SetSlowThreshold(200 * kMs);
  }
};

TEST_F(FakeClockTest, SlowStatementEntry) {
  LogCapture log(dir_);
  model::Script s = MakeScript("Ab3dE6gH", model::Time{1'700'000'000 * model::kSecond});
  s.Content = "say \"hi\"";

  struct Case {
    std::int64_t elapsed;
    bool logged;
  };
  // An entry appears only when elapsed time exceeds the threshold: exactly 200 ms gives nothing, 1
  // ns more gives an entry.
  const Case cases[] = {{200 * kMs, false}, {200 * kMs + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    fake_step = c.elapsed;
    ASSERT_FALSE(db_->deleteExpired(model::Time{0}).err);
    EXPECT_EQ(!log.text().empty(), c.logged);
  }

  LogCapture fresh(dir_);
  // 1,234,567,891 ns shows as 1234.568 ms in the entry.
  fake_step = 1234567891;
  const int line = __LINE__ + 1;
  ASSERT_FALSE(db_->insertScript(s));
  const std::string want =
      "\x1b[32m" + std::string(__FILE__) + ":" + std::to_string(line) +
      " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[1234.568ms] \x1b[33m[rows:1]\x1b[35m "
      "INSERT INTO `scripts` (`id`,`content`,`runtime`,`admin_token`,`expires_at`,`created_at`) "
      "VALUES (\"Ab3dE6gH\",\"say \\\"hi\\\"\",\"sh\",\"" +
      s.AdminToken + "\",\"" + model::FormatLocalMillis(s.ExpiresAt) + "\",\"" +
      model::FormatLocalMillis(s.CreatedAt) + "\")\x1b[0m\n";
  EXPECT_TRUE(FullMatch(fresh.text(), kStamp + RegexQuote(want))) << fresh.text();
}

TEST_F(FakeClockTest, FailedWriteEntry) {
  // A step of 0 makes the failed entry report 0.000ms, and a failed statement shows its row count
  // as '-'.
  fake_step = 0;
  const model::Script s = MakeScript("Ab3dE6gH", model::Time{1'700'000'000 * model::kSecond});
  ASSERT_FALSE(db_->insertScript(s));
  LogCapture log(dir_);
  const int line = __LINE__ + 1;
  ASSERT_TRUE(db_->insertScript(s));
  const std::string want = "\x1b[31;1m" + std::string(__FILE__) + ":" + std::to_string(line) +
                           " \x1b[35;1mUNIQUE constraint failed: scripts.id\n\x1b[0m\x1b[33m["
                           "0.000ms] \x1b[34;1m[rows:-]\x1b[0m INSERT INTO `scripts` ";
  // Only the start of the INSERT is fixed; the rest of the line, with its values, may be anything
  // up to the final line break.
  EXPECT_TRUE(FullMatch(log.text(), kStamp + RegexQuote(want) + R"([\s\S]*\n)")) << log.text();

  // A larger threshold shows in the notice.
  LogCapture slow(dir_);
  // The notice prints the threshold in its own unit: 2 s appears as "2s", and the 3 s step exceeds
  // it.
  testing::SetSlowThreshold(2 * model::kSecond);
  fake_step = 3 * model::kSecond;
  ASSERT_FALSE(db_->deleteExpired(model::Time{0}).err);
  EXPECT_THAT(slow.text(), ::testing::HasSubstr("SLOW SQL >= 2s\n"));
}

// ---- concurrency ----

TEST_F(StoreTest, ParallelReadersAndWriters) {
  constexpr int kThreads = 8;
  constexpr int kOps = 200;
  std::atomic<int> failures{0};
  std::atomic<std::int64_t> inserted{0}, deleted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<model::Script> mine;
      auto fail = [&](const std::string& what) {
        ++failures;
        ADD_FAILURE() << "thread " << t << ": " << what;
      };
      for (int i = 0; i < kOps; ++i) {
        const model::Time now = model::Now();
        // Each thread cycles through an insert, two lookups and then a delete or a sweep; ids
        // T{t}{i:06d} never collide between threads.
        switch (i % 4) {
          case 0: {
            model::Script s = MakeScript(fmt::format("T{}{:06d}", t, i),
                                         model::Time{now.ns + 3600 * model::kSecond});
            if (Error err = db_->insertScript(s)) {
              fail("insert: " + err.text());
            } else {
              mine.push_back(s);
              ++inserted;
            }
            break;
          }
          case 1:
          case 2: {
            // Another thread's rows may or may not be there; our own must be.
            if (!mine.empty()) {
              auto r = db_->findLive(mine.back().ID, now);
              if (r.err || !(r.value == mine.back())) fail("lookup: " + r.err.text());
            }
            // The neighbour thread's row from the step before may not exist yet, so only errors
            // other than not-found count.
            auto other = db_->findLive(fmt::format("T{}{:06d}", (t + 1) % kThreads, i - 1), now);
            if (other.err && other.err != ErrRecordNotFound) fail("lookup: " + other.err.text());
            break;
          }
          case 3: {
            // On i = 3, 11, 19 and so on, the oldest own row is deleted, which always exists
            // because it was inserted at i = 0 or later; other sweeps expect 0 because every row
            // expires an hour after it was made.
            if (i % 8 == 3 && !mine.empty()) {
              auto r = db_->deleteOwned(mine.front().ID, mine.front().AdminToken);
              if (r.err || r.value != 1) fail("delete: " + r.err.text());
              mine.erase(mine.begin());
              ++deleted;
            } else {
              auto r = db_->deleteExpired(now);
              if (r.err || r.value != 0) fail("sweep: " + r.err.text());
            }
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every successful insert not later deleted must remain, so the count is inserted minus deleted.
  EXPECT_EQ(Sql(path_, "SELECT count(*) FROM scripts")[0][0],
            std::to_string(inserted.load() - deleted.load()));
  const std::size_t readers = testing::ReaderCount(*db_);
  EXPECT_GE(readers, 1u);
  EXPECT_LE(readers, static_cast<std::size_t>(kThreads));
  auto sync = testing::PragmaOnAllConnections(*db_, "synchronous");
  ASSERT_FALSE(sync.err);
  // One value per reader plus one for the writer, all FULL.
  EXPECT_EQ(sync.value, std::vector<std::string>(readers + 1, "2"));
}

TEST(StoreOpenTest, MissingFileIsCreatedOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir.file("missing.db");
  Options keep;
  keep.createMissing = false;
  // With createMissing off, Open fails and leaves no file behind; the default Options create it.
  EXPECT_TRUE(Open(path, keep).err);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto made = Open(path);
  ASSERT_FALSE(made.err) << made.err.text();
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace runbolt::store
