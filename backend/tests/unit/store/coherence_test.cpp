// The read cache over the real store while another connection changes the file: what it commits
// is honoured within the look interval, an unusable table fails lookups instead of answering from
// memory, and the process's own writes keep the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "helpers.hpp"
#include "store/cache.hpp"
#include "support/logcapture.hpp"

namespace runbolt::store {
namespace {

using namespace std::chrono_literals;
using testhelp::MakeScript;
using testhelp::Sql;
using testhelp::TempDir;

const model::Time kLater{model::Now().ns + 3600 * model::kSecond};

// Generous: the looks come every few milliseconds, this only bounds a broken build.
template <class F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Forwards to the real store and counts the lookups that reached it (cache misses).
class CountingDB : public DB {
 public:
  explicit CountingDB(DB& inner) : inner_(inner) {}
  Error insertScript(const model::Script& s, std::source_location loc) override {
    return inner_.insertScript(s, loc);
  }
  Result<model::Script> findLive(std::string_view id, model::Time now,
                                 std::source_location loc) override {
    ++finds;
    return inner_.findLive(id, now, loc);
  }
  Result<std::int64_t> deleteOwned(std::string_view id, std::string_view digest,
                                   std::source_location loc) override {
    return inner_.deleteOwned(id, digest, loc);
  }
  Result<std::int64_t> deleteExpired(model::Time now, std::source_location loc) override {
    return inner_.deleteExpired(now, loc);
  }
  std::uint64_t outsideChanges() const override { return inner_.outsideChanges(); }

  int finds = 0;

 private:
  DB& inner_;
};

// A migrated file, the store over it looking every `every`, and the cache over that.
struct Stack {
  explicit Stack(std::chrono::milliseconds every = 5ms) : path(dir.file("coherence.db")) {
    Options opts;
    opts.fileCheckInterval = every;
    auto opened = Open(path, std::move(opts));
    EXPECT_FALSE(opened.err) << opened.err.text();
    file = std::move(opened.value);
    EXPECT_FALSE(Migrate(*file));
    auto counting = std::make_unique<CountingDB>(*file);
    counter = counting.get();
    cache = NewCachedDB(std::move(counting), 1 << 20);
  }
  // Creates the row through the cache and checks that lookups of it are answered from memory.
  model::Script cached(const std::string& id) {
    model::Script row = MakeScript(id, kLater);
    EXPECT_FALSE(cache->insertScript(row));
    const int before = counter->finds;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cache->findLive(id, model::Now()).value, row);
    EXPECT_EQ(counter->finds, before);
    return row;
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<DB> file;
  CountingDB* counter = nullptr;
  std::unique_ptr<DB> cache;  // destroyed first
};

TEST(CacheFollowsFile, RowsChangedByAnotherConnectionAreReadAgain) {
  struct Case {
    const char* name;
    const char* sql;  // on the row 'Changed1'
    bool live;        // whether a lookup still finds it
    const char* content;
  };
  const Case cases[] = {
      {"deleted", "DELETE FROM scripts WHERE id = 'Changed1'", false, ""},
      {"expiry moved into the past",
       "UPDATE scripts SET expires_at = '2001-02-03T04:05:06.000000000Z' WHERE id = 'Changed1'",
       false, ""},
      {"content rewritten", "UPDATE scripts SET content = 'echo edited' WHERE id = 'Changed1'",
       true, "echo edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.cached("Changed1");
    const model::Script other = s.cached("Other001");  // untouched, but read again too
    Sql(s.path, c.sql);
    if (c.live) {
      EXPECT_TRUE(Eventually([&] {
        auto r = s.cache->findLive("Changed1", model::Now());
        return !r.err && r.value.Content == c.content;
      }));
    } else {
      EXPECT_TRUE(Eventually(
          [&] { return s.cache->findLive("Changed1", model::Now()).err == ErrRecordNotFound; }));
    }
    const int before = s.counter->finds;
    EXPECT_EQ(s.cache->findLive(other.ID, model::Now()).value, other);
    EXPECT_EQ(s.counter->finds, before + 1);
    EXPECT_EQ(s.file->outsideChanges(), 1u);
  }
}

TEST(CacheFollowsFile, ARenamedTableFailsLookupsUntilItIsBack) {
  Stack s;
  const model::Script row = s.cached("Renamed1");
  Sql(s.path, "ALTER TABLE scripts RENAME TO parked");
  Result<model::Script> failed;
  EXPECT_TRUE(Eventually([&] {
    failed = s.cache->findLive(row.ID, model::Now());
    return static_cast<bool>(failed.err);
  }));
  EXPECT_NE(failed.err, ErrRecordNotFound);  // a failure, not an answer
  EXPECT_NE(failed.err.text().find("no such table"), std::string::npos) << failed.err.text();
  EXPECT_TRUE(s.cache->findLive(row.ID, model::Now()).err);  // nothing was cached meanwhile

  Sql(s.path, "ALTER TABLE parked RENAME TO scripts");
  EXPECT_TRUE(Eventually([&] { return !s.cache->findLive(row.ID, model::Now()).err; }));
  EXPECT_EQ(s.cache->findLive(row.ID, model::Now()).value, row);
  // Served from memory again once read.
  const int before = s.counter->finds;
  EXPECT_EQ(s.cache->findLive(row.ID, model::Now()).value, row);
  EXPECT_EQ(s.counter->finds, before);
}

TEST(CacheFollowsFile, OwnWritesKeepTheCache) {
  Stack s;
  const model::Script kept = s.cached("Keptrow1");
  const model::Script gone = s.cached("Deleted1");
  for (const char* id : {"Fresh001", "Fresh002", "Fresh003"})
    ASSERT_FALSE(s.cache->insertScript(MakeScript(id, kLater)));
  ASSERT_EQ(s.cache->deleteOwned(gone.ID, gone.AdminToken).value, 1);
  ASSERT_FALSE(s.cache->deleteExpired(model::Now()).err);
  // The writer looks at the file a few times after its own commits and sees nothing new.
  const std::uint64_t looks = testing::FileLooks(*s.file);
  ASSERT_TRUE(Eventually([&] { return testing::FileLooks(*s.file) >= looks + 3; }));
  EXPECT_EQ(s.file->outsideChanges(), 0u);

  const int before = s.counter->finds;
  EXPECT_EQ(s.cache->findLive(kept.ID, model::Now()).value, kept);
  EXPECT_FALSE(s.cache->findLive("Fresh002", model::Now()).err);
  EXPECT_EQ(s.counter->finds, before);
  EXPECT_EQ(s.cache->findLive(gone.ID, model::Now()).err, ErrRecordNotFound);
}

TEST(CacheFollowsFile, TheLookIntervalIsHonouredWithoutWrites) {
  {
    // Looked at every few milliseconds with no write coming.
    Stack s(2ms);
    s.cached("Polled01");
    Sql(s.path, "DELETE FROM scripts");
    EXPECT_TRUE(Eventually(
        [&] { return s.cache->findLive("Polled01", model::Now()).err == ErrRecordNotFound; }));
    EXPECT_GE(testing::FileLooks(*s.file), 1u);
  }
  {
    // Not before the interval: until the store looks, the copy is what is served.
    Stack s(1h);
    const model::Script row = s.cached("Notyet01");
    Sql(s.path, "DELETE FROM scripts");
    EXPECT_EQ(s.cache->findLive(row.ID, model::Now()).value, row);
    EXPECT_EQ(testing::FileLooks(*s.file), 0u);
    EXPECT_EQ(s.file->outsideChanges(), 0u);
  }
}

TEST(CacheFollowsFile, ALostFileFailsLookupsOfCachedRows) {
  Stack s;
  const model::Script row = s.cached("Lostrow1");
  testsupport::ProcessLogCapture log;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(s.path + suffix);
  EXPECT_TRUE(Eventually([&] { return s.file->outsideChanges() == DB::kFileLost; }));
  EXPECT_EQ(s.cache->findLive(row.ID, model::Now()).err, ErrFileReplaced);
  EXPECT_EQ(s.file->findLive(row.ID, model::Now()).err, ErrFileReplaced);
  EXPECT_EQ(s.cache->insertScript(MakeScript("Lostrow2", kLater)), ErrFileReplaced);
  EXPECT_EQ(s.cache->findLive("Lostrow2", model::Now()).err, ErrFileReplaced);
  // Noticed between writes, and told once.
  const std::string line =
      "database file " + s.path + " was removed or replaced; writes are refused until restart\n";
  const std::string text = log.text();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

}  // namespace
}  // namespace runbolt::store
