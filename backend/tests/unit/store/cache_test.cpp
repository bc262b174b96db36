// The read cache in front of the store: what it answers from memory, what it passes through,
// and that a delete is never undone by a lookup that raced with it.
#include "store/cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace runbolt::store {
namespace {

constexpr model::Time kNow{1'717'000'000'000'000'000};

// An in-memory store with the live-lookup rule, call counts, failure injection and a hook that
// runs in the middle of a lookup (after the row has been read).
class MemDB : public DB {
 public:
  Error insertScript(const model::Script& s, std::source_location) override {
    if (fail) return fail;
    rows[s.ID] = s;
    return {};
  }
  Result<model::Script> findLive(std::string_view id, model::Time now,
                                 std::source_location) override {
    ++finds;
    if (fail) return fail;
    auto it = rows.find(std::string(id));
    if (it == rows.end() || !(it->second.ExpiresAt > now)) return ErrRecordNotFound;
    model::Script row = it->second;
    if (duringFind) std::exchange(duringFind, nullptr)();
    return row;
  }
  Result<std::int64_t> deleteOwned(std::string_view id, std::string_view digest,
                                   std::source_location) override {
    if (fail) return fail;
    auto it = rows.find(std::string(id));
    if (it == rows.end() || it->second.AdminToken != digest) return std::int64_t{0};
    rows.erase(it);
    return std::int64_t{1};
  }
  Result<std::int64_t> deleteExpired(model::Time now, std::source_location) override {
    std::int64_t n = std::erase_if(rows, [&](const auto& r) { return r.second.ExpiresAt <= now; });
    return n;
  }

  std::uint64_t outsideChanges() const override { return outside; }

  std::map<std::string, model::Script> rows;
  int finds = 0;
  std::uint64_t outside = 0;  // what the store reports as changed by other programs
  Error fail;
  std::function<void()> duringFind;
};

model::Script Row(std::string id, std::int64_t expiresInSeconds = 3600,
                  std::string content = "echo hi\n") {
  return {id,
          std::move(content),
          "bash",
          std::string(64, 'a'),
          model::Time{kNow.ns + expiresInSeconds * model::kSecond},
          kNow};
}

struct Fixture {
  explicit Fixture(std::size_t maxBytes = 1 << 20) {
    auto owned = std::make_unique<MemDB>();
    mem = owned.get();
    db = NewCachedDB(std::move(owned), maxBytes);
  }
  MemDB* mem;
  std::unique_ptr<DB> db;
};

TEST(CachedDB, CreatedAndLookedUpRowsAreServedFromMemoryWhileLive) {
  Fixture f;
  model::Script created = Row("created1");
  ASSERT_FALSE(f.db->insertScript(created));
  f.mem->rows["looked01"] = Row("looked01", 60);

  for (int i = 0; i < 3; ++i) {
    auto a = f.db->findLive("created1", kNow);
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.value, created);
    auto b = f.db->findLive("looked01", kNow);
    ASSERT_FALSE(b.err);
    EXPECT_EQ(b.value, f.mem->rows["looked01"]);
  }
  EXPECT_EQ(f.mem->finds, 1);  // only the first lookup of the row not created through the cache

  // Live strictly before expiry; at the expiry instant the store answers.
  auto last = f.db->findLive("looked01", model::Time{kNow.ns + 60 * model::kSecond - 1});
  EXPECT_FALSE(last.err);
  EXPECT_EQ(f.mem->finds, 1);
  auto expired = f.db->findLive("looked01", model::Time{kNow.ns + 60 * model::kSecond});
  EXPECT_EQ(expired.err, ErrRecordNotFound);
  EXPECT_EQ(f.mem->finds, 2);
}

TEST(CachedDB, DeletesRemoveOnlyWhatTheStoreRemoved) {
  Fixture f;
  model::Script s = Row("deleteme");
  ASSERT_FALSE(f.db->insertScript(s));

  auto wrong = f.db->deleteOwned("deleteme", std::string(64, 'b'));
  ASSERT_FALSE(wrong.err);
  EXPECT_EQ(wrong.value, 0);
  EXPECT_FALSE(f.db->findLive("deleteme", kNow).err);

  auto right = f.db->deleteOwned("deleteme", s.AdminToken);
  ASSERT_FALSE(right.err);
  EXPECT_EQ(right.value, 1);
  EXPECT_EQ(f.db->findLive("deleteme", kNow).err, ErrRecordNotFound);

  // A failed delete leaves the row's fate unknown: the next lookup asks the store.
  ASSERT_FALSE(f.db->insertScript(Row("unknown1")));
  f.mem->fail = Error::New("disk I/O error");
  EXPECT_TRUE(f.db->deleteOwned("unknown1", s.AdminToken).err);
  f.mem->fail = {};
  f.mem->rows.erase("unknown1");  // it was deleted after all
  EXPECT_EQ(f.db->findLive("unknown1", kNow).err, ErrRecordNotFound);
}

TEST(CachedDB, ALookupThatRacedWithADeleteDoesNotBringTheRowBack) {
  Fixture f;
  model::Script s = Row("racing01");
  f.mem->rows[s.ID] = s;
  // The lookup has read the row; before it finishes, the owner deletes the script.
  f.mem->duringFind = [&] { ASSERT_EQ(f.db->deleteOwned(s.ID, s.AdminToken).value, 1); };
  auto first = f.db->findLive(s.ID, kNow);
  ASSERT_FALSE(first.err);  // that lookup began before the delete
  EXPECT_EQ(f.db->findLive(s.ID, kNow).err, ErrRecordNotFound);
}

TEST(CachedDB, FailuresPassThroughAndCacheNothing) {
  Fixture f;
  f.mem->fail = Error::New("database is locked");
  EXPECT_EQ(f.db->insertScript(Row("failed01")).text(), "database is locked");
  EXPECT_EQ(f.db->findLive("failed01", kNow).err.text(), "database is locked");
  f.mem->fail = {};
  EXPECT_EQ(f.db->findLive("failed01", kNow).err, ErrRecordNotFound);
}

TEST(CachedDB, RefusedWritesChangeNothingHere) {
  // A refused write was not run: the cached row stays, and a refused insert caches nothing.
  for (const Error& refusal : {ErrBusy, ErrFileReplaced}) {
    SCOPED_TRACE(refusal.text());
    Fixture f;
    model::Script kept = Row("keptrow1");
    ASSERT_FALSE(f.db->insertScript(kept));
    f.mem->fail = refusal;
    EXPECT_EQ(f.db->insertScript(Row("refused1")), refusal);
    auto removed = f.db->deleteOwned(kept.ID, kept.AdminToken);
    EXPECT_EQ(removed.err, refusal);
    // Still served from memory while the store refuses everything.
    const int finds = f.mem->finds;
    auto hit = f.db->findLive(kept.ID, kNow);
    EXPECT_FALSE(hit.err) << hit.err.text();
    EXPECT_EQ(hit.value, kept);
    EXPECT_EQ(f.mem->finds, finds);
    f.mem->fail = {};
    EXPECT_EQ(f.db->findLive("refused1", kNow).err, ErrRecordNotFound);
  }
}

TEST(CachedDB, HoldsAtMostItsBudgetDroppingTheOldestFirst) {
  // Room for two rows of 1000 bytes of text, not three.
  Fixture f(2 * (1000 + 8 + 4 + 64 + 256) + 100);
  for (const char* id : {"budget01", "budget02", "budget03"})
    ASSERT_FALSE(f.db->insertScript(Row(id, 3600, std::string(1000, 'x'))));
  int before = f.mem->finds;
  EXPECT_FALSE(f.db->findLive("budget02", kNow).err);
  EXPECT_FALSE(f.db->findLive("budget03", kNow).err);
  EXPECT_EQ(f.mem->finds, before);
  EXPECT_FALSE(f.db->findLive("budget01", kNow).err);  // dropped: read from the store again
  EXPECT_EQ(f.mem->finds, before + 1);

  // A row larger than the whole budget is never cached.
  Fixture tiny(512);
  ASSERT_FALSE(tiny.db->insertScript(Row("toolarge", 3600, std::string(4096, 'y'))));
  EXPECT_FALSE(tiny.db->findLive("toolarge", kNow).err);
  EXPECT_FALSE(tiny.db->findLive("toolarge", kNow).err);
  EXPECT_EQ(tiny.mem->finds, 2);
}

TEST(CachedDB, SweepsPassThroughAndDropExpiredRows) {
  Fixture f;
  ASSERT_FALSE(f.db->insertScript(Row("shortone", 60)));
  ASSERT_FALSE(f.db->insertScript(Row("longone1", 7200)));
  auto swept = f.db->deleteExpired(model::Time{kNow.ns + 3600 * model::kSecond});
  ASSERT_FALSE(swept.err);
  EXPECT_EQ(swept.value, 1);
  int before = f.mem->finds;
  EXPECT_FALSE(f.db->findLive("longone1", kNow).err);
  EXPECT_EQ(f.mem->finds, before);
  EXPECT_EQ(f.db->findLive("shortone", kNow).err, ErrRecordNotFound);
  EXPECT_EQ(f.mem->finds, before + 1);
}

TEST(CachedDB, OutsideChangesDropEveryRowAndALookupThatRacedKeepsNothing) {
  Fixture f;
  model::Script a = Row("outside1");
  model::Script b = Row("outside2");
  ASSERT_FALSE(f.db->insertScript(a));
  ASSERT_FALSE(f.db->insertScript(b));
  // Another program rewrites one row; the store notices.
  f.mem->rows[a.ID].Content = "echo changed\n";
  f.mem->outside = 1;
  EXPECT_EQ(f.db->findLive(a.ID, kNow).value.Content, "echo changed\n");
  EXPECT_FALSE(f.db->findLive(b.ID, kNow).err);
  EXPECT_EQ(f.mem->finds, 2);  // both read again, once each
  EXPECT_FALSE(f.db->findLive(b.ID, kNow).err);
  EXPECT_EQ(f.mem->finds, 2);

  // A lookup reads the row, then the other program deletes it and the store notices, then the
  // lookup finishes: it answers what it read but keeps no copy.
  f.mem->outside = 2;
  f.mem->duringFind = [&] {
    f.mem->rows.erase(b.ID);
    f.mem->outside = 3;
  };
  EXPECT_FALSE(f.db->findLive(b.ID, kNow).err);
  EXPECT_EQ(f.db->findLive(b.ID, kNow).err, ErrRecordNotFound);
}

TEST(CachedDB, ALostFileIsAskedEveryTimeInsteadOfAnsweredFromMemory) {
  Fixture f;
  model::Script s = Row("lostfile");
  ASSERT_FALSE(f.db->insertScript(s));
  f.mem->outside = DB::kFileLost;
  f.mem->fail = ErrFileReplaced;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.db->findLive(s.ID, kNow).err, ErrFileReplaced);
  EXPECT_EQ(f.mem->finds, 2);
}

}  // namespace
}  // namespace runbolt::store
