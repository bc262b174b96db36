/*
 * Stands in for the store with an ordered map of scripts keyed by ID, guarded by one mutex. Each
 * override records its caller's source file and bumps its own counter, then returns that
 * statement's injected error if one is set. A failed call is therefore still counted but changes
 * no row. Live rows expire strictly at ExpiresAt: findLive needs ExpiresAt > now and deleteExpired
 * removes ExpiresAt <= now.
 */
#pragma once
// An in-memory store::DB with the same row semantics as the SQLite store, per-statement failure
// injection and call accounting.
#include <map>
#include <mutex>
#include <source_location>
#include <string>

#include "store/store.hpp"

namespace runbolt::testing {

class FakeDB : public store::DB {
 public:
  Error insertScript(const model::Script& s, std::source_location loc) override {
    std::lock_guard lock(mu);
    note(loc);
    ++inserts;
    if (failInsert) return failInsert;
    // A second insert with the same ID fails like the table's unique key and leaves the first row
    // in place.
    if (rows.contains(s.ID)) return Error::New("UNIQUE constraint failed: scripts.id");
    rows[s.ID] = s;
    return {};
  }
  Result<model::Script> findLive(std::string_view id, model::Time now,
                                 std::source_location loc) override {
    std::lock_guard lock(mu);
    note(loc);
    ++finds;
    lastNow = now;
    if (failFind) return failFind;
    auto it = rows.find(std::string(id));
    // Rows past expiry but not yet swept are reported missing, the same as absent ones.
    if (it == rows.end() || !(it->second.ExpiresAt > now)) return store::ErrRecordNotFound;
    return it->second;
  }
  Result<std::int64_t> deleteOwned(std::string_view id, std::string_view digest,
                                   std::source_location loc) override {
    std::lock_guard lock(mu);
    note(loc);
    ++deletes;
    lastDigest = std::string(digest);
    if (failDelete) return failDelete;
    auto it = rows.find(std::string(id));
    // No match or a wrong digest is not an error; it reports zero rows, and the caller decides
    // what that means.
    if (it == rows.end() || it->second.AdminToken != digest) return std::int64_t{0};
    rows.erase(it);
    return std::int64_t{1};
  }
  Result<std::int64_t> deleteExpired(model::Time now, std::source_location loc) override {
    std::lock_guard lock(mu);
    note(loc);
    ++sweeps;
    lastNow = now;
    if (failSweep) return failSweep;
    std::int64_t n = 0;
    // Erasing through the returned iterator keeps the walk valid; n counts the rows removed.
    for (auto it = rows.begin(); it != rows.end();) {
      if (it->second.ExpiresAt <= now) {
        it = rows.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  int calls() const { return inserts + finds + deletes + sweeps; }

  std::mutex mu;
  std::map<std::string, model::Script> rows;
  Error failInsert, failFind, failDelete, failSweep;
  int inserts = 0, finds = 0, deletes = 0, sweeps = 0;
  // Written by both findLive and deleteExpired, so it holds the clock value of whichever ran last.
  model::Time lastNow;
  std::string lastDigest;
  std::string lastFile;  // the caller named by the statement's source location

 private:
  void note(const std::source_location& loc) { lastFile = loc.file_name(); }
};

}  // namespace runbolt::testing
