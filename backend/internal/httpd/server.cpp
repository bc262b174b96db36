#include "httpd/server.hpp"

#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// A refusal before routing: the status, a short text body, and the connection is closed.
asio::awaitable<void> refuse(tcp::socket& sock, unsigned version, http::status status) {
  http::response<http::string_body> res{status, version == 10 ? 10u : 11u};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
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

std::string peerText(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // The scope id is kept so that a zone-carrying peer is recognisable as such.
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Reads into buf and feeds the parser until the header is complete (whole: the request), the
// parser refuses or the read fails. The same loop as Beast's async_read_some, but through
// RequestParser::feed, which bounds what the parser leaves in the buffer.
asio::awaitable<void> readRequest(tcp::socket& sock, beast::flat_buffer& buf, RequestParser& parser,
                                  bool whole, beast::error_code& ec) {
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

constexpr std::size_t kIdleBufferBytes = 16 * 1024;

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

class Server {
 public:
  Server(const router::Router& router, Options opts)
      : router_(router), opts_(opts), workers_(opts_.workers == 0 ? 4 : opts_.workers) {
    if (opts_.loops == 0) opts_.loops = usableCores();
    for (unsigned i = 0; i < opts_.loops; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*loops_.back()));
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

    asio::io_context& first = *loops_.front();
    tcp::acceptor acceptor(first);
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(num));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::New(fmt::format("listen tcp :{}: {}", port, ec.message()));

    Error failure;
    asio::co_spawn(first, accept(acceptor, failure), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i)
      threads.emplace_back([this, i] { loops_[i]->run(); });
    first.run();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads) t.join();
    return failure ? failure : Error::New("server stopped");
  }

 private:
  asio::awaitable<void> accept(tcp::acceptor& acceptor, Error& failure) {
    asio::steady_timer backoff(acceptor.get_executor());
    std::size_t next = 0;
    for (;;) {
      beast::error_code ec;
      // Connections are dealt to the event loops in turn; a connection stays on its loop.
      asio::io_context& loop = *loops_[next];
      tcp::socket sock =
          co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        next = (next + 1) % loops_.size();
        asio::co_spawn(loop, session(std::move(sock)), asio::detached);
        continue;
      }
      // Out of descriptors or memory: wait and accept again; never end the process or spin.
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
      loops_.front()->stop();
      co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    try {
      co_await serveConnection(sock);
    } catch (const std::exception&) {
      // A failure outside the handlers ends only this connection.
    }
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }

  asio::awaitable<void> serveConnection(tcp::socket& sock) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    std::string peer = peerText(sock);
    const ParserLimits limits{opts_.max_header_bytes, opts_.max_body_bytes,
                              opts_.max_header_fields};
    beast::flat_buffer buf(ReadBufferLimit(limits));
    std::string head;  // the answer's header block, reused for every request on the connection
    for (;;) {
      RequestParser parser(limits);
      co_await readRequest(sock, buf, parser, false, ec);
      if (ec) {
        if (auto status = RefusalStatus(ec, parser)) co_await refuse(sock, parser.version, *status);
        co_return;
      }
      unsigned version = parser.version;

      // Checks made before routing; refused requests are not logged.
      router::Request req;
      if (!BuildRequest(parser, peer, &req)) {
        co_await refuse(sock, version, http::status::bad_request);
        co_return;
      }
      if (!parser.is_done()) {
        if (version >= 11 && hasContinue(req.headers)) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        co_await readRequest(sock, buf, parser, true, ec);
        if (ec) {
          if (auto status = RefusalStatus(ec, parser)) co_await refuse(sock, version, *status);
          co_return;
        }
      }
      bool keep_alive = parser.keep_alive();
      req.body = std::move(parser.body);

      router::Context ctx(std::move(req));
      if (mayBlock(ctx.method())) {
        // Off the event loop while the handlers wait for the store; back on it to answer.
        co_await asio::co_spawn(
            workers_,
            [&]() -> asio::awaitable<void> {
              router_.serve(ctx);
              co_return;
            },
            asio::use_awaitable);
      } else {
        router_.serve(ctx);
      }

      if (!ctx.errors().empty()) co_return;  // a broken connection: nothing can be sent
      co_await writeResponse(sock, ctx, version, keep_alive, head, ec);
      if (ec || !keep_alive) co_return;
      // An idle connection keeps only a small buffer, whatever the last request's size.
      if (buf.size() == 0 && buf.capacity() > kIdleBufferBytes) buf.shrink_to_fit();
    }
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

  asio::awaitable<void> writeResponse(tcp::socket& sock, const router::Context& ctx,
                                      unsigned version, bool keep_alive, std::string& head,
                                      beast::error_code& ec) {
    headerBlock(head, ctx, version, keep_alive);
    const router::Response& r = ctx.response();
    if (ctx.method() == "HEAD" || !hasBody(r.status) || r.body.empty()) {
      co_await asio::async_write(sock, asio::buffer(head),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // One gathered write: header block and body leave in a single send.
    std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                            asio::buffer(r.body.data(), r.body.size())};
    co_await asio::async_write(sock, parts, asio::redirect_error(asio::use_awaitable, ec));
  }

  const router::Router& router_;
  Options opts_;
  asio::thread_pool workers_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
};

}  // namespace

Error ListenAndServe(const std::string& port, const router::Router& router, Options opts) {
  Server server(router, opts);
  return server.run(port);
}

}  // namespace runbolt::httpd
