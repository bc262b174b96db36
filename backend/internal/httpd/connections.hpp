#pragma once
// Connection bookkeeping.
//
// ConnectionTable: the connections of one event loop, each in the phase it is in (new and
// silent, idle between requests, reading a header block, reading a body, writing an answer, or
// inside its handler), with the time by which it has to move on. The loop's coarse periodic
// timer calls sweep() to find those past their deadline, and shed() picks the ones to close when
// the process runs short of descriptors. One table per loop, used only on that loop's thread;
// the entries are members of the connections themselves (no allocation per connection) and the
// table never owns them. Time is passed in, so the table can be tested with a made-up clock.
//
// ClientKey and ClientCounter: the per-client connection cap. A client is a TCP peer address:
// an IPv4 address (an IPv4-mapped IPv6 address counts as the IPv4 address it carries) or the
// /64 prefix of any other IPv6 address, since one host or one home holds a whole /64. The
// counter is shared by all loops and safe to call from any thread.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace runbolt::httpd {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  struct Timeouts {
    Duration header;  // a header block, from its first byte (a new connection: from accept)
    Duration body;    // a body, without progress
    Duration write;   // an answer, without progress
    Duration idle;    // between requests
  };

  // The phases a connection is in. A connection inside its handler has no deadline.
  enum class Phase : std::uint8_t { kNone, kNew, kIdle, kHeader, kBody, kWrite, kHandler };

  // Part of every connection. Leave the table (leave()) before it is destroyed.
  class Entry {
   public:
    Phase phase() const { return phase_; }

   private:
    friend class ConnectionTable;
    boost::intrusive::list_member_hook<> hook_;
    TimePoint since_{};  // start of the phase, or the last progress in it
    Phase phase_ = Phase::kNone;
    std::uint8_t list_ = kNoList;
    bool first_request_ = true;  // has not finished a header block since it was accepted
  };

  explicit ConnectionTable(Timeouts timeouts);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

  // Moves e into phase p at now. A new connection that starts its first header block keeps the
  // deadline it got at accept; every other change of phase starts its deadline afresh.
  void enter(Entry& e, Phase p, TimePoint now);
  // Bytes moved while reading a body or writing an answer: the deadline starts afresh.
  void progress(Entry& e, TimePoint now);
  // Takes e out of the table (no-op when it is not in it).
  void leave(Entry& e);

  // Takes every entry past its deadline at now out of the table and calls close(entry) for it.
  // Returns how many.
  template <class F>
  std::size_t sweep(TimePoint now, F&& close) {
    std::size_t n = 0;
    for (std::uint8_t l = 0; l < kLists; ++l) {
      while (!lists_[l].empty() && lists_[l].front().since_ + timeout(l) <= now) {
        Entry& e = lists_[l].front();
        leave(e);
        close(e);
        ++n;
      }
    }
    return n;
  }

  // Takes up to n entries out of the table to free their descriptors and calls close(entry) for
  // each: idle ones first (between requests, or new and silent), longest idle first; then those
  // reading a header block, oldest first. Returns how many.
  template <class F>
  std::size_t shed(std::size_t n, F&& close) {
    std::size_t done = 0;
    while (done < n) {
      Entry* e = nextToShed();
      if (!e) break;
      leave(*e);
      close(*e);
      ++done;
    }
    return done;
  }

  std::size_t size() const { return size_; }

 private:
  // New connections stay on kFresh until their first header block is complete, so that list
  // is ordered by accept time; the others are ordered by since_ because entries join at the
  // back with the current time.
  enum : std::uint8_t { kFresh, kIdleList, kHeaderList, kBodyList, kWriteList, kLists };
  static constexpr std::uint8_t kNoList = 0xff;
  using List = boost::intrusive::list<
      Entry,
      boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::hook_>>;

  Duration timeout(std::uint8_t list) const;
  void unlink(Entry& e);
  Entry* nextToShed();

  Timeouts timeouts_;
  std::array<List, kLists> lists_;
  std::size_t size_ = 0;  // entries in the table, with or without a list
};

// The key by which connections are counted per client.
struct ClientKey {
  bool v6 = false;
  std::array<std::uint8_t, 8> bytes{};  // IPv4: 4 bytes then zeros; IPv6: the /64 prefix
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

ClientKey clientKeyOf(const boost::asio::ip::address& peer);

struct ClientKeyHash {
  std::size_t operator()(const ClientKey& k) const;
};

// Concurrent connections per client, at most `cap` each.
class ClientCounter {
 public:
  explicit ClientCounter(std::size_t cap) : cap_(cap) {}
  // Counts one more connection for k, unless k already has cap; returns whether it did.
  bool acquire(const ClientKey& k);
  void release(const ClientKey& k);
  std::size_t clients() const;

 private:
  std::size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<ClientKey, std::size_t, ClientKeyHash> counts_;
};

}  // namespace runbolt::httpd
