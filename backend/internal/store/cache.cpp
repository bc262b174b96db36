#include "store/cache.hpp"

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace runbolt::store {
namespace {

// What a cached row costs beside its text: the two keys and the node and map overhead.
constexpr std::size_t kEntryOverhead = 256;

std::size_t cost(const model::Script& s) {
  return s.ID.size() + s.Content.size() + s.Runtime.size() + s.AdminToken.size() + kEntryOverhead;
}

class CachedDB : public DB {
 public:
  CachedDB(std::unique_ptr<DB> inner, std::size_t maxBytes)
      : inner_(std::move(inner)), maxBytes_(maxBytes) {}

  Error insertScript(const model::Script& s, std::source_location loc) override {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      follow(inner_->outsideChanges());
      generation = generation_;
    }
    if (Error err = inner_->insertScript(s, loc)) return err;
    // A new identifier cannot have been deleted before; a fresh script is usually fetched soon.
    // Another program may have removed it since, if the store has seen that already.
    std::lock_guard lock(mu_);
    follow(inner_->outsideChanges());
    if (generation == generation_) put(std::make_shared<const model::Script>(s));
    return {};
  }

  Result<model::Script> findLive(std::string_view id, model::Time now,
                                 std::source_location loc) override {
    std::shared_ptr<const model::Script> hit;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      follow(inner_->outsideChanges());
      if (auto it = rows_.find(std::string(id)); it != rows_.end()) {
        if (it->second.row->ExpiresAt > now) {
          hit = it->second.row;
        } else {
          erase(it);  // expired: the store answers (and logs) the miss
        }
      }
      generation = generation_;
    }
    if (hit) return model::Script(*hit);  // copied outside the lock
    Result<model::Script> found = inner_->findLive(id, now, loc);
    if (!found.err) {
      std::lock_guard lock(mu_);
      // A delete committed since this lookup began, here or elsewhere, may have removed the row
      // just read.
      follow(inner_->outsideChanges());
      if (generation == generation_) put(std::make_shared<const model::Script>(found.value));
    }
    return found;
  }

  Result<std::int64_t> deleteOwned(std::string_view id, std::string_view digest,
                                   std::source_location loc) override {
    Result<std::int64_t> removed = inner_->deleteOwned(id, digest, loc);
    // A refused delete was not run and the row stays; after any other failure its fate is
    // unknown, so the next lookup asks the store.
    const bool refused = removed.err == ErrBusy || removed.err == ErrFileReplaced;
    if (!refused && (removed.err || removed.value > 0)) {
      std::lock_guard lock(mu_);
      if (auto it = rows_.find(std::string(id)); it != rows_.end()) erase(it);
      ++generation_;
    }
    return removed;
  }

  Result<std::int64_t> deleteExpired(model::Time now, std::source_location loc) override {
    Result<std::int64_t> removed = inner_->deleteExpired(now, loc);
    // Expired rows are never served from here; this only gives their memory back.
    std::lock_guard lock(mu_);
    for (auto it = rows_.begin(); it != rows_.end();) {
      auto next = std::next(it);
      if (it->second.row->ExpiresAt <= now) erase(it);
      it = next;
    }
    return removed;
  }

 private:
  struct Entry {
    std::shared_ptr<const model::Script> row;
    std::list<std::string>::iterator order;
  };
  using Map = std::unordered_map<std::string, Entry>;

  void put(std::shared_ptr<const model::Script> row) {
    const std::size_t size = cost(*row);
    if (size > maxBytes_) return;
    if (auto it = rows_.find(row->ID); it != rows_.end()) erase(it);
    while (bytes_ + size > maxBytes_ && !order_.empty()) erase(rows_.find(order_.front()));
    order_.push_back(row->ID);
    bytes_ += size;
    std::string id = row->ID;
    rows_.emplace(std::move(id), Entry{std::move(row), std::prev(order_.end())});
  }

  // Drops every row when the store has seen outside changes since the rows were read; while
  // the file is lost (kFileLost) nothing is cached, as the store fails every lookup.
  void follow(std::uint64_t outside) {
    if (outside == seen_) return;
    seen_ = outside;
    rows_.clear();
    order_.clear();
    bytes_ = 0;
    ++generation_;  // lookups in flight read under the old count
  }

  void erase(Map::iterator it) {
    bytes_ -= cost(*it->second.row);
    order_.erase(it->second.order);
    rows_.erase(it);
  }

  std::unique_ptr<DB> inner_;
  const std::size_t maxBytes_;
  std::mutex mu_;
  Map rows_;                      // guarded by mu_
  std::list<std::string> order_;  // identifiers, first cached first; guarded by mu_
  std::size_t bytes_ = 0;         // guarded by mu_
  std::uint64_t generation_ = 0;  // bumped by every delete and every drop; guarded by mu_
  std::uint64_t seen_ = 0;        // the store's outsideChanges when rows_ was last emptied; mu_
};

}  // namespace

std::unique_ptr<DB> NewCachedDB(std::unique_ptr<DB> inner, std::size_t maxBytes) {
  return std::make_unique<CachedDB>(std::move(inner), maxBytes);
}

}  // namespace runbolt::store
