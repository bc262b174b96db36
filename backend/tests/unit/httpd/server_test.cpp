// The server in-process: framing, refusals before routing, keep-alive and concurrency.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "httpd/server.hpp"
#include "sockets.hpp"

namespace runbolt::httpd {
namespace {

// Accepted forms are a name, an IPv4 address or a bracketed IPv6 address, each with an optional
// numeric port. An unbracketed IPv6 address, a zone suffix, a port above five digits, spaces,
// quotes and shell or path characters are all refused.
TEST(ValidHostTest, Table) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"run.example.com", true},
      {"my_host.lan:1", true},
      {"localhost2", true},
      {"", false},
      {"a b", false},
      {"evil.com;rm -rf", false},
      {"x$(id)", false},
      {"host:port", false},
      {"[::1", false},
      {"[zz]", false},
      {"[fe80::1%eth0]", false},
      {"::1", false},
      {"a\"b", false},
      {"host:123456", false},
      {"[::1]x", false},
      {"ex`a", false},
      {"a/b", false},
      {"a|b", false},
  };
  // Each row's host is streamed into the failure message so a wrong row names itself.
  for (const auto& c : cases) EXPECT_EQ(ValidHost(c.host), c.ok) << c.host;
}

// One server serves the whole suite: started once on a free port with default options and never
// stopped. Its router, port and flags are static so the detached server thread and every test
// reach the same objects.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new router::Router();
    router_->handle("GET", "/hello", {[](router::Context& c) { c.text(200, "hi"); }});
    router_->handle("POST", "/echo", {[](router::Context& c) { c.text(200, c.body()); }});
    router_->handle("GET", "/fields", {[](router::Context& c) {
                      c.setHeader("X-First", "1");
                      // This value carries a CR LF that would add its own header line;
                      // HeaderBlockOnTheWire expects the field dropped and no "injected" text on
                      // the wire.
                      c.setHeader("X-Split", "a\r\nSet-Cookie: injected=1");
                      c.setHeader("X-Last", "2");
                      c.text(201, "made");
                    }});
    // Stands for a handler waiting on the disk: it holds its thread until the test lets go.
    router_->handle("POST", "/slow", {[](router::Context& c) {
                      // At most 10000 sleeps of at least 1 ms, so a test that never sets release_
                      // still frees the thread after about 10 s.
                      for (int i = 0; i < 10000 && !release_; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      c.text(200, "slow");
                    }});
    port_ = freePort();
    // The thread sets failed_ only once ListenAndServe has returned, so ManyParallelClients can
    // tell whether the server stopped during the suite.
    std::thread([] {
      Error err = ListenAndServe(std::to_string(port_), *router_);
      failed_ = true;
      fprintf(stderr, "server: %s\n", err.text().c_str());
    }).detach();
    // Polls up to 200 times, 20 ms apart (about 4 s), until a connection succeeds; if none does,
    // setup returns anyway and each test fails at its own dial.
    for (int i = 0; i < 200; ++i) {
      int fd = dial();
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static int freePort() { return testing::FreePort(); }
  // A 5 s receive timeout makes recv return -1 on a stuck server instead of hanging the test.
  static int dial() { return testing::Dial(port_, 5); }

  // Sends data (optionally in two parts with a read in between) and reads until the server
  // closes or `until` has been seen `times` times.
  static std::string exchange(const std::string& data, const std::string& until = "",
                              int times = 1) {
    int fd = dial();
    EXPECT_GE(fd, 0);
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
      // The markers are recounted after each read, so a keep-alive connection that the server
      // never closes can still end once the last expected answer has arrived.
      if (!until.empty()) {
        int seen = 0;
        // Searching again from p + 1 counts overlapping occurrences as well.
        for (auto p = out.find(until); p != std::string::npos; p = out.find(until, p + 1)) ++seen;
        if (seen >= times) break;
      }
      // A result of 0 means the server closed; -1 covers the receive timeout and any error.
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
  }

  static inline router::Router* router_;
  static inline std::atomic<bool> release_{false};
  static inline int port_;
  static inline std::atomic<bool> failed_{false};
};

// All three requests go out in one send; only the last asks to close, so the server must answer
// them in order on one connection and then close it.
TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  std::string out = exchange(
      "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto first = out.find("\r\n\r\nhi");
  auto second = out.find("\r\n\r\nabc");
  // The search starts past the first "hi", so the first response cannot be counted twice.
  auto third = out.find("\r\n\r\nhi", first + 1);
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The "hi" body is two bytes long.
  EXPECT_NE(out.find("Content-Length: 2"), std::string::npos);
  EXPECT_NE(out.find("Date: "), std::string::npos);
}

// Each case opens its own connection, and only the start of the status line is compared.
TEST_F(ServerTest, RefusalsBeforeRouting) {
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /he%zzllo HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    std::string out = exchange(c.request);
    EXPECT_EQ(out.substr(0, c.status_line.size()), c.status_line) << c.request.substr(0, 80);
  }
}

TEST_F(ServerTest, HeaderBlocksUpToOneMebibyteAreServed) {
  // 900,000 bytes are served here while 1,100,000 get 431 above, so the header limit lies between
  // the two.
  std::string big = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(900000, 'x') +
                    "\r\nConnection: close\r\n\r\n";
  std::string out = exchange(big);
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out.substr(0, 100);
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  std::string req = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hex, so each chunk is 65,536 bytes and the body totals 1,310,720. The 413
  // shows the limit on chunked bodies is below that.
  for (int i = 0; i < 20; ++i) req += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  std::string out = exchange(req + "0\r\n\r\n");
  EXPECT_EQ(out.substr(0, 30), "HTTP/1.1 413 Payload Too Large") << out.substr(0, 100);
}

// The body is withheld until the exact interim line has been read. That line and the final
// response are each assumed to arrive in a single recv.
TEST_F(ServerTest, ExpectContinueIsHonoured) {
  int fd = dial();
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, "hello", 5, MSG_NOSIGNAL);
  n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string res(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(res.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(res.substr(res.size() - 5), "hello");
  close(fd);
}

TEST_F(ServerTest, HeadGetsLengthButNoBodyAndHttp10Closes) {
  router::Router r;
  // An HTTP/1.0 request without keep-alive is answered as 1.0 and closed, which is why no until
  // marker is needed.
  std::string out = exchange("GET /hello HTTP/1.0\r\nHost: a\r\n\r\n");
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.0 200 OK") << out;
  EXPECT_EQ(out.substr(out.size() - 2), "hi");
  // HEAD takes the no-route path here (404 text) and carries its length without the body.
  out = exchange("HEAD /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 18\r\n"), std::string::npos) << out;
  // The response ends at the blank line after the header block, with no body after it.
  EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
}

// The exact header block: the handler's fields in order, then Date, Content-Length and the
// Connection field only where the version's default does not hold. A field value that would
// break the framing is dropped.
TEST_F(ServerTest, HeaderBlockOnTheWire) {
  struct Case {
    const char* request;
    const char* connection;  // the Connection line expected, or "" for none
  };
  const Case cases[] = {
      {"GET /fields HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "Connection: close\r\n"},
      {"GET /fields HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
       "Connection: keep-alive\r\n"},
      {"GET /fields HTTP/1.0\r\nHost: a\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // Waiting for "made" ends the read even in the HTTP/1.0 keep-alive case, where the server
    // leaves the connection open.
    std::string out = exchange(c.request, "made");
    const bool v10 = std::string_view(c.request).find("HTTP/1.0") != std::string_view::npos;
    auto date = out.find("Date: ");
    ASSERT_NE(date, std::string::npos) << out;
    auto dateEnd = out.find("\r\n", date);
    // The Date value changes from run to run, so it is copied from the response; every other byte
    // of the response must match exactly.
    std::string expected = std::string(v10 ? "HTTP/1.0" : "HTTP/1.1") +
                           " 201 Created\r\nX-First: 1\r\nX-Last: 2\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n" +
                           out.substr(date, dateEnd - date) + "\r\nContent-Length: 4\r\n" +
                           c.connection + "\r\nmade";
    EXPECT_EQ(out, expected) << c.request;
    EXPECT_EQ(out.find("injected"), std::string::npos);
  }
}

// More blocked writers than worker threads: reads are still answered while every one of them
// waits, and the writers are all answered once they may go on.
TEST_F(ServerTest, BlockedWritersDoNotStallReads) {
  // release_ is static and may have been set by an earlier run of this test, so it is cleared
  // before the writers start.
  release_ = false;
  std::vector<std::thread> slow;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      std::string out = exchange(
          "POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (out.substr(0, 15) == "HTTP/1.1 200 OK") ++answered;
    });
  }
  // Gives the writers time to reach the handler. Nothing guarantees that they have, so the reads
  // below may start before every thread is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 4; ++i) {
    std::string out = exchange("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out;
  }
  // No writer has been answered while reads went through, so the reads did not wait behind them.
  EXPECT_EQ(answered.load(), 0);
  release_ = true;
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered.load(), 8);
}

TEST_F(ServerTest, ManyParallelClients) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // 16 clients each pipeline 20 keep-alive GETs. None of them asks to close, so exchange stops
  // after the twentieth "hi" body.
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&] {
      std::string req;
      for (int i = 0; i < 20; ++i) req += "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
      std::string out = exchange(req, "\r\n\r\nhi", 20);
      int n = 0;
      for (auto p = out.find("200 OK"); p != std::string::npos; p = out.find("200 OK", p + 1)) ++n;
      ok += n;
    });
  }
  for (auto& t : ts) t.join();
  // 16 × 20 = 320 responses, none lost.
  EXPECT_EQ(ok.load(), 16 * 20);
  EXPECT_FALSE(failed_.load());
}

}  // namespace
}  // namespace runbolt::httpd
