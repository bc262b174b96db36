/*
 * Keeps the connections of one loop and the per-client counts. enter() files each entry on an
 * intrusive list chosen by its phase, and each list is ordered by since_, so sweep() and shed()
 * only ever look at list fronts. progress() moves a body or write entry to the back with a new
 * time, and leave() unlinks an entry and lowers size_. clientKeyOf() folds a peer address into a
 * key, ClientKeyHash spreads those keys over buckets, and ClientCounter counts them under a mutex.
 */
#include "httpd/connections.hpp"

#include <cstring>

namespace runbolt::httpd {

ConnectionTable::ConnectionTable(Timeouts timeouts) : timeouts_(timeouts) {}

ConnectionTable::~ConnectionTable() {
  // Unlinks any entries still on a list without closing or destroying them, since the table never
  // owns them.
  for (auto& l : lists_) l.clear();
}

ConnectionTable::Duration ConnectionTable::timeout(std::uint8_t list) const {
  switch (list) {
    // kFresh uses the header timeout because a new connection's header deadline runs from accept.
    case kFresh:
    case kHeaderList:
      return timeouts_.header;
    case kIdleList:
      return timeouts_.idle;
    case kBodyList:
      return timeouts_.body;
    default:
      return timeouts_.write;
  }
}

void ConnectionTable::unlink(Entry& e) {
  if (e.list_ == kNoList) return;
  lists_[e.list_].erase(lists_[e.list_].iterator_to(e));
  e.list_ = kNoList;
}

void ConnectionTable::enter(Entry& e, Phase p, TimePoint now) {
  // An entry that was outside the table is counted once here, and it starts again as a first
  // request.
  if (e.phase_ == Phase::kNone) {
    ++size_;
    e.first_request_ = true;
  }
  if (p == Phase::kNone) {
    leave(e);
    return;
  }
  // Keeps both the place on kFresh and since_. For example, with a 10 s header timeout, a
  // connection accepted at t=0 that sends its first byte at t=3 still expires at t=10, not t=13.
  if (p == Phase::kHeader && e.first_request_ && e.list_ == kFresh) {
    e.phase_ = p;  // still on the clock that started at accept
    return;
  }
  unlink(e);
  e.phase_ = p;
  // Any phase after the header ends the first request, so a later kHeader goes to kHeaderList with
  // a fresh clock.
  if (p != Phase::kNew && p != Phase::kHeader) e.first_request_ = false;
  std::uint8_t list = kNoList;
  switch (p) {
    case Phase::kNew:
      list = kFresh;
      break;
    case Phase::kIdle:
      list = kIdleList;
      break;
    case Phase::kHeader:
      list = kHeaderList;
      break;
    case Phase::kBody:
      list = kBodyList;
      break;
    case Phase::kWrite:
      list = kWriteList;
      break;
    default:
      // The entry stays counted but on no list, so sweep() and shed() never see it.
      return;  // kHandler: no deadline
  }
  e.since_ = now;
  e.list_ = list;
  lists_[list].push_back(e);
}

void ConnectionTable::progress(Entry& e, TimePoint now) {
  // Only body and write deadlines are renewed here. Moving the entry to the back keeps the list
  // ordered by since_.
  if (e.list_ != kBodyList && e.list_ != kWriteList) return;
  List& l = lists_[e.list_];
  l.erase(l.iterator_to(e));
  e.since_ = now;
  l.push_back(e);
}

void ConnectionTable::leave(Entry& e) {
  if (e.phase_ == Phase::kNone) return;
  unlink(e);
  e.phase_ = Phase::kNone;
  --size_;
}

ConnectionTable::Entry* ConnectionTable::nextToShed() {
  // The new connections that have sent nothing yet, and those that have started their first
  // header block, share one list in accept order; the first of each kind is found by walking
  // it. Only a process short of descriptors gets here.
  Entry* fresh_silent = nullptr;
  Entry* fresh_started = nullptr;
  for (Entry& e : lists_[kFresh]) {
    // The first entry of each phase on kFresh is the oldest of its kind.
    Entry*& slot = e.phase_ == Phase::kNew ? fresh_silent : fresh_started;
    if (!slot) slot = &e;
    if (fresh_silent && fresh_started) break;
  }
  auto older = [](Entry* a, Entry* b) {
    if (!a) return b;
    if (!b) return a;
    return b->since_ < a->since_ ? b : a;
  };
  Entry* idle = lists_[kIdleList].empty() ? nullptr : &lists_[kIdleList].front();
  // Idle and silent entries are shed before header readers, and within each pair the smaller
  // since_ goes first.
  if (Entry* e = older(idle, fresh_silent)) return e;
  Entry* header = lists_[kHeaderList].empty() ? nullptr : &lists_[kHeaderList].front();
  return older(header, fresh_started);
}

ClientKey clientKeyOf(const boost::asio::ip::address& peer) {
  ClientKey k;
  if (peer.is_v4()) {
    auto b = peer.to_v4().to_bytes();
    std::memcpy(k.bytes.data(), b.data(), 4);
    return k;
  }
  auto v6 = peer.to_v6();
  // The last 4 bytes carry the IPv4 address, so this key equals the key of the plain IPv4 peer.
  if (v6.is_v4_mapped()) {
    auto b = v6.to_bytes();
    std::memcpy(k.bytes.data(), b.data() + 12, 4);
    return k;
  }
  auto b = v6.to_bytes();
  k.v6 = true;
  // Only the /64 prefix is kept. The v6 flag keeps this key apart from an IPv4 key with the same
  // bytes.
  std::memcpy(k.bytes.data(), b.data(), 8);
  return k;
}

std::size_t ClientKeyHash::operator()(const ClientKey& k) const {
  std::uint64_t v;
  std::memcpy(&v, k.bytes.data(), 8);
  // Hashes an IPv6 key apart from an IPv4 key that has the same bytes.
  v ^= k.v6 ? 0x9e3779b97f4a7c15ull : 0;
  // A 64-bit mix (splitmix64's finaliser), so that neighbouring addresses spread over buckets.
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::size_t>(v ^ (v >> 31));
}

bool ClientCounter::acquire(const ClientKey& k) {
  std::lock_guard lock(mu_);
  std::size_t& n = counts_[k];
  if (n >= cap_) return false;
  ++n;
  return true;
}

void ClientCounter::release(const ClientKey& k) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(k);
  if (it == counts_.end()) return;
  // Erasing at zero keeps clients() equal to the number of clients with open connections. A
  // release for an unknown key does nothing.
  if (--it->second == 0) counts_.erase(it);
}

std::size_t ClientCounter::clients() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace runbolt::httpd
