#include "httpd/server.hpp"

#include <dirent.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "httpd/connections.hpp"
#include "httpd/parser.hpp"

namespace runbolt::httpd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> drain(tcp::socket& sock) {
  char buf[16384];
  std::size_t total = 0;
  beast::error_code ec;
  while (total < (std::size_t{8} << 20)) {
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

// A refusal before routing (or of a request the worker pool has no room for): the status, a
// short text body, and the connection is closed.
asio::awaitable<void> refuse(tcp::socket& sock, unsigned version, http::status status,
                             std::string_view retry_after = {}) {
  http::response<http::string_body> res{status, version == 10 ? 10u : 11u};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!retry_after.empty()) res.set(http::field::retry_after, retry_after);
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}", static_cast<unsigned>(status),
                           std::string_view(http::obsolete_reason(status)));
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Read and drop what the client is still sending for a moment, so that closing with unread
  // data does not reset the connection before the client has read the answer.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(sock.get_executor(), std::chrono::seconds(1));
  co_await (drain(sock) || deadline.async_wait(asio::use_awaitable));
}

std::string httpDate() {
  // Formatted once per second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

std::string peerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // The scope id is kept so that a zone-carrying peer is recognisable as such.
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Reads into buf and feeds the parser until the header is complete (whole: the request), the
// parser refuses or the read fails; on_read runs after every read that brought bytes. The same
// loop as Beast's async_read_some, but through RequestParser::feed, which bounds what the parser
// leaves in the buffer.
template <class OnRead>
asio::awaitable<void> readRequest(tcp::socket& sock, beast::flat_buffer& buf, RequestParser& parser,
                                  bool whole, beast::error_code& ec, OnRead on_read) {
  ec = {};
  for (;;) {
    if (buf.size() > 0 || parser.got_some()) {
      buf.consume(parser.feed(buf.data(), ec));
      if (!ec && (parser.is_done() || (!whole && parser.is_header_done()))) co_return;
      if (ec && ec != http::error::need_more) co_return;
    }
    std::size_t room = beast::read_size(buf, kReadSize);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    std::size_t n = co_await sock.async_read_some(buf.prepare(room),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    buf.commit(n);
    if (n > 0) on_read();
    if (ec == asio::error::eof) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);  // ends a request cut short with partial_message
      }
      co_return;
    }
    if (ec) co_return;
  }
}

bool hasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The cores this process may run on (a CPU set from taskset or a container), not every core of
// the machine: more loops than that would only take turns on the same cores.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Requests whose handlers may wait on the disk (every method that changes something) run on
// the worker pool; the rest run inline on their connection's event loop.
bool mayBlock(std::string_view method) { return method != "GET" && method != "HEAD"; }

using Phase = ConnectionTable::Phase;
using Clock = ConnectionTable::Clock;

// The descriptors this process has open now.
std::size_t descriptorsInUse() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own
  }
  return 0;
}

class Server {
 public:
  Server(const router::Router& router, Options opts)
      : router_(router),
        opts_(opts),
        limits_{opts_.max_header_bytes, opts_.max_body_bytes, opts_.max_header_fields},
        workers_(opts_.workers == 0 ? 4 : opts_.workers),
        clients_(opts_.max_conns_per_client) {
    if (opts_.loops == 0) opts_.loops = usableCores();
    ConnectionTable::Timeouts timeouts{
        std::chrono::duration_cast<Clock::duration>(opts_.read_header_timeout),
        std::chrono::duration_cast<Clock::duration>(opts_.read_body_timeout),
        std::chrono::duration_cast<Clock::duration>(opts_.write_timeout),
        std::chrono::duration_cast<Clock::duration>(opts_.idle_timeout)};
    // Deadlines are checked a few times per shortest deadline, at most once a second: a
    // connection is closed at most a quarter of its deadline late.
    auto shortest = std::min({timeouts.header, timeouts.body, timeouts.write, timeouts.idle});
    tick_ = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                        std::chrono::seconds(1));
    for (unsigned i = 0; i < opts_.loops; ++i) {
      loops_.push_back(std::make_unique<Loop>(timeouts));
      guards_.emplace_back(asio::make_work_guard(loops_.back()->io));
    }
  }

  ~Server() { workers_.join(); }

  Error run(const std::string& port) {
    unsigned long num = 0;
    bool ok = !port.empty() && port.size() <= 5 &&
              std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) num = std::stoul(port);
    if (!ok || num > 65535)
      return Error::New(fmt::format("listen tcp: address :{}: invalid port", port));

    asio::io_context& first = loops_.front()->io;
    tcp::acceptor acceptor(first);
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(num));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::New(fmt::format("listen tcp :{}: {}", port, ec.message()));

    max_conns_ = opts_.max_connections;
    if (max_conns_ == 0) {
      rlimit lim{};
      max_conns_ = std::numeric_limits<std::size_t>::max() / 2;
      if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        std::size_t used = descriptorsInUse() + opts_.descriptor_reserve;
        max_conns_ = lim.rlim_cur > used ? std::max<std::size_t>(1, lim.rlim_cur - used) : 1;
      }
    }
    // Under pressure a few more than needed are closed, so that not every accept has to.
    shed_batch_ = std::clamp<std::size_t>(max_conns_ / 128, 1, 64);

    Error failure;
    asio::co_spawn(first, accept(acceptor, failure), asio::detached);
    for (auto& loop : loops_) asio::co_spawn(loop->io, sweep(*loop), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i)
      threads.emplace_back([this, i] { loops_[i]->io.run(); });
    first.run();
    for (auto& loop : loops_) loop->io.stop();
    for (auto& t : threads) t.join();
    return failure ? failure : Error::New("server stopped");
  }

 private:
  // An event loop with the connections on it.
  struct Loop {
    explicit Loop(ConnectionTable::Timeouts t) : io(1), table(t), timer(io) {}
    asio::io_context io;
    ConnectionTable table;
    asio::steady_timer timer;  // the loop's one deadline timer
  };

  // A connection, kept in its session's coroutine frame. It is in its loop's table while open.
  struct Conn : ConnectionTable::Entry {
    Conn(tcp::socket s, Loop& l, ClientKey k, bool c)
        : sock(std::move(s)), loop(l), key(k), counted(c) {}
    tcp::socket sock;
    Loop& loop;
    ClientKey key;
    bool counted;      // holds one of its client's connection slots
    bool open = true;  // its descriptor is still open
  };

  // Closes c's descriptor, which ends what it is waiting for, and gives back its slots.
  void closeConn(Conn& c) {
    if (!c.open) return;
    c.open = false;
    c.loop.table.leave(c);
    beast::error_code ec;
    c.sock.close(ec);
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (c.counted) clients_.release(c.key);
  }

  asio::awaitable<void> sweep(Loop& loop) {
    for (;;) {
      loop.timer.expires_after(tick_);
      beast::error_code ec;
      co_await loop.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      loop.table.sweep(Clock::now(),
                       [this](ConnectionTable::Entry& e) { closeConn(static_cast<Conn&>(e)); });
    }
  }

  // Closes up to n connections over all loops, the longest idle first on each (connections
  // are dealt to the loops in turn, so together that is close to the longest idle overall).
  // Returns once they are closed, with how many there were.
  asio::awaitable<std::size_t> shed(std::size_t n) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < loops_.size() && done < n; ++i) {
      std::size_t share = (n - done + (loops_.size() - i) - 1) / (loops_.size() - i);
      Loop& loop = *loops_[i];
      done += co_await asio::co_spawn(
          loop.io,
          [this, &loop, share]() -> asio::awaitable<std::size_t> {
            co_return loop.table.shed(
                share, [this](ConnectionTable::Entry& e) { closeConn(static_cast<Conn&>(e)); });
          },
          asio::use_awaitable);
    }
    co_return done;
  }

  // Whether the peer counts against its client's connection cap, and under which key.
  bool capped(const tcp::endpoint& peer, ClientKey* key) const {
    asio::ip::address addr = peer.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    if (opts_.uncapped_peer) {
      if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        if (opts_.uncapped_peer(b)) return false;
      } else {
        auto b = addr.to_v6().to_bytes();
        if (opts_.uncapped_peer(b)) return false;
      }
    }
    *key = clientKeyOf(addr);
    return true;
  }

  asio::awaitable<void> accept(tcp::acceptor& acceptor, Error& failure) {
    asio::steady_timer backoff(acceptor.get_executor());
    std::size_t next = 0;
    for (;;) {
      beast::error_code ec;
      // Connections are dealt to the event loops in turn; a connection stays on its loop.
      Loop& loop = *loops_[next];
      tcp::endpoint peer;  // filled in by the accept, with no getpeername of our own
      tcp::socket sock = co_await acceptor.async_accept(
          loop.io, peer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        ClientKey key;
        bool counted = capped(peer, &key);
        if (counted && !clients_.acquire(key)) {
          sock.close(ec);  // over its client's cap
          continue;
        }
        next = (next + 1) % loops_.size();
        std::size_t open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (open > max_conns_) co_await shed(open - max_conns_ + shed_batch_);
        asio::co_spawn(loop.io, session(std::move(sock), peer, loop, key, counted), asio::detached);
        continue;
      }
      // Out of descriptors: close idle connections and accept again at once. With none to
      // close, or out of memory: wait and accept again; never end the process or spin.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (co_await shed(shed_batch_) > 0) continue;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
          ec.value() == EINTR || ec.value() == ECONNRESET) {
        continue;
      }
      failure = Error::New(fmt::format("accept tcp: {}", ec.message()));
      loops_.front()->io.stop();
      co_return;
    }
  }

  // One connection. Between requests it holds no read buffer: it waits until the socket is
  // readable, and each request is served by a coroutine of its own whose frame exists only
  // meanwhile.
  asio::awaitable<void> session(tcp::socket sock, tcp::endpoint remote, Loop& loop, ClientKey key,
                                bool counted) {
    Conn c(std::move(sock), loop, key, counted);
    loop.table.enter(c, Phase::kNew, Clock::now());
    beast::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
    std::string peer = peerText(remote);
    beast::flat_buffer buf(ReadBufferLimit(limits_));
    try {
      for (;;) {
        if (buf.size() == 0) {
          buf.shrink_to_fit();
          co_await c.sock.async_wait(tcp::socket::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec || !c.open) break;
        }
        loop.table.enter(c, Phase::kHeader, Clock::now());
        if (!co_await serveRequest(c, buf, peer) || !c.open) break;
        loop.table.enter(c, Phase::kIdle, Clock::now());
      }
    } catch (const std::exception&) {
      // A failure outside the handlers ends only this connection.
    }
    if (c.open) c.sock.shutdown(tcp::socket::shutdown_send, ec);
    closeConn(c);
  }

  // Reads, handles and answers one request; returns whether the connection stays open.
  asio::awaitable<bool> serveRequest(Conn& c, beast::flat_buffer& buf, const std::string& peer) {
    tcp::socket& sock = c.sock;
    ConnectionTable& table = c.loop.table;
    beast::error_code ec;
    RequestParser parser(limits_);
    co_await readRequest(sock, buf, parser, false, ec, [] {});
    if (ec) {
      if (auto status = RefusalStatus(ec, parser); status && c.open) {
        table.enter(c, Phase::kWrite, Clock::now());
        co_await refuse(sock, parser.version, *status);
      }
      co_return false;
    }
    unsigned version = parser.version;

    // Checks made before routing; refused requests are not logged.
    router::Request req;
    if (!BuildRequest(parser, peer, &req)) {
      table.enter(c, Phase::kWrite, Clock::now());
      co_await refuse(sock, version, http::status::bad_request);
      co_return false;
    }
    if (!parser.is_done()) {
      if (version >= 11 && hasContinue(req.headers)) {
        table.enter(c, Phase::kWrite, Clock::now());
        http::response<http::empty_body> cont{http::status::continue_, 11};
        co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      // The body is read a piece at a time: each piece that arrives starts its deadline afresh.
      table.enter(c, Phase::kBody, Clock::now());
      co_await readRequest(sock, buf, parser, true, ec, [&] { table.progress(c, Clock::now()); });
      if (ec) {
        if (auto status = RefusalStatus(ec, parser); status && c.open) {
          table.enter(c, Phase::kWrite, Clock::now());
          co_await refuse(sock, version, *status);
        }
        co_return false;
      }
    }
    bool keep_alive = parser.keep_alive();
    req.body = std::move(parser.body);

    router::Context ctx(std::move(req));
    table.enter(c, Phase::kHandler, Clock::now());
    if (mayBlock(ctx.method())) {
      if (!co_await servePooled(ctx)) {
        if (!c.open) co_return false;
        table.enter(c, Phase::kWrite, Clock::now());
        co_await refuse(sock, version, http::status::service_unavailable, "5");
        co_return false;
      }
    } else {
      router_.serve(ctx);
    }

    if (!ctx.errors().empty() || !c.open) co_return false;  // nothing can be sent
    table.enter(c, Phase::kWrite, Clock::now());
    co_await writeResponse(c, ctx, version, keep_alive, ec);
    co_return !ec && keep_alive;
  }

  // Runs the handlers on the worker pool, off the event loop while they wait for the store, and
  // comes back to the loop to answer. Returns false, with the handlers not run, when the pool
  // already has its fill of requests or this one waited too long for a thread.
  asio::awaitable<bool> servePooled(router::Context& ctx) {
    if (pool_load_.fetch_add(1, std::memory_order_relaxed) >= opts_.max_pool_requests) {
      pool_load_.fetch_sub(1, std::memory_order_relaxed);
      co_return false;
    }
    auto queued = Clock::now();
    bool served = false;
    try {
      co_await asio::co_spawn(
          workers_,
          [&]() -> asio::awaitable<void> {
            if (Clock::now() - queued > opts_.max_pool_wait) co_return;
            served = true;
            router_.serve(ctx);
          },
          asio::use_awaitable);
    } catch (...) {
      pool_load_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    pool_load_.fetch_sub(1, std::memory_order_relaxed);
    co_return served;
  }

  static bool hasContinue(const std::vector<router::Header>& headers) {
    for (const auto& h : headers) {
      if (beast::iequals(h.name, "expect") && beast::iequals(h.value, "100-continue")) return true;
    }
    return false;
  }

  // The status line and header block, written here rather than through Beast's field container
  // and serializer (a third of the server's own time per request went there): the handlers'
  // fields in their order, then Date, Content-Length unless a handler gave one, and Connection
  // where the version's default does not hold.
  static void headerBlock(std::string& out, const router::Context& ctx, unsigned version,
                          bool keep_alive) {
    const router::Response& r = ctx.response();
    out.clear();
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char num[24];
    auto end = std::to_chars(num, num + sizeof num, r.status).ptr;
    out.append(num, end).push_back(' ');
    beast::string_view reason = http::obsolete_reason(static_cast<http::status>(r.status));
    out.append(reason.data(), reason.size()).append("\r\n");
    bool has_length = false;
    for (const auto& h : r.headers) {
      // A field that would break the framing is never sent.
      if (h.name.empty() || h.name.find_first_of("\r\n:") != std::string::npos ||
          h.value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      out.append(h.name).append(": ").append(h.value).append("\r\n");
      if (beast::iequals(h.name, "content-length")) has_length = true;
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    if (hasBody(r.status) && !has_length) {
      end = std::to_chars(num, num + sizeof num, r.body.size()).ptr;
      out.append("Content-Length: ").append(num, end).append("\r\n");
    }
    if (version != 10 && !keep_alive) out.append("Connection: close\r\n");
    if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
  }

  asio::awaitable<void> writeResponse(Conn& c, const router::Context& ctx, unsigned version,
                                      bool keep_alive, beast::error_code& ec) {
    std::string head;
    headerBlock(head, ctx, version, keep_alive);
    const router::Response& r = ctx.response();
    bool body = ctx.method() != "HEAD" && hasBody(r.status) && !r.body.empty();
    // One gathered write: header block and body leave in a single send when the socket takes
    // them. Written a piece at a time so that each piece the client takes starts the deadline
    // afresh.
    std::array<asio::const_buffer, 2> parts{
        asio::buffer(head),
        body ? asio::buffer(r.body.data(), r.body.size()) : asio::const_buffer()};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    while (beast::buffer_bytes(rest) > 0) {
      std::size_t n =
          co_await c.sock.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      rest.consume(n);
      c.loop.table.progress(c, Clock::now());
    }
  }

  const router::Router& router_;
  Options opts_;
  ParserLimits limits_;
  asio::thread_pool workers_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  Clock::duration tick_{};
  ClientCounter clients_;
  std::atomic<std::size_t> open_{0};       // connections with their descriptor open
  std::size_t max_conns_ = 0;              // set by run()
  std::size_t shed_batch_ = 1;             // set by run()
  std::atomic<std::size_t> pool_load_{0};  // requests waiting for or running on workers_
};

}  // namespace

Error ListenAndServe(const std::string& port, const router::Router& router, Options opts) {
  Server server(router, opts);
  return server.run(port);
}

}  // namespace runbolt::httpd
