// Requests for the worker pool beyond its bounds: too many at once, or one that waited too long
// for a thread, get 503 with Retry-After and a closed connection, and their handlers never run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "httpd/server.hpp"
#include "sockets.hpp"

namespace runbolt::httpd {
namespace {

using namespace std::chrono_literals;

int freePort() { return testing::FreePort(); }
int dial(int port) { return testing::Dial(port, 20); }

// Everything the server sends until it closes (or 20 s pass).
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

int sendRequest(int port, const std::string& req) {
  int fd = dial(port);
  EXPECT_GE(fd, 0);
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

const std::string kHold = "POST /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
const std::string kCount = "POST /count HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// A server whose one worker thread a test can hold.
struct PoolServer {
  explicit PoolServer(Options opts) {
    router.handle("POST", "/hold", {[this](router::Context& c) {
                    ++held;
                    for (int i = 0; i < 20000 && !release; ++i) std::this_thread::sleep_for(1ms);
                    c.text(200, "held");
                  }});
    router.handle("POST", "/count", {[this](router::Context& c) {
                    ++counted;
                    c.text(200, "counted");
                  }});
    router.handle("GET", "/hello", {[](router::Context& c) { c.text(200, "hi"); }});
    port = freePort();
    opts.workers = 1;
    opts.loops = 1;
    std::thread([this, opts] { ListenAndServe(std::to_string(port), router, opts); }).detach();
    for (int i = 0; i < 500; ++i) {
      int fd = dial(port);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "server did not start";
  }
  void waitHeld(int n) {
    for (int i = 0; i < 10000 && held < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held, n);
  }

  // Lives until the process ends: the server thread is never stopped.
  router::Router router;
  std::atomic<int> held{0}, counted{0};
  std::atomic<bool> release{false};
  int port = 0;
};

void expectShed(const std::string& out) {
  EXPECT_EQ(out.substr(0, 33), "HTTP/1.1 503 Service Unavailable\r") << out;
  EXPECT_NE(out.find("\r\nRetry-After: 5\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
}

TEST(PoolBoundsTest, RequestsBeyondThePoolsFillAreRefused) {
  Options opts;
  opts.max_pool_requests = 2;
  auto* s = new PoolServer(opts);
  int running = sendRequest(s->port, kHold);  // on the one thread
  s->waitHeld(1);
  int waiting = sendRequest(s->port, kCount);  // waits for it
  // Let the second reach the pool's queue; the third finds the pool full either way.
  std::this_thread::sleep_for(200ms);
  expectShed(readAll(sendRequest(s->port, kCount)));
  // Reads stay on the event loop and are not affected.
  std::string hello = readAll(sendRequest(s->port,
                                          "GET /hello HTTP/1.1\r\nHost: a\r\n"
                                          "Connection: close\r\n\r\n"));
  EXPECT_EQ(hello.substr(0, 15), "HTTP/1.1 200 OK");
  s->release = true;
  EXPECT_EQ(readAll(running).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(readAll(waiting).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(s->counted, 1);  // the refused request's handler never ran
  // With room again, the pool takes requests.
  EXPECT_EQ(readAll(sendRequest(s->port, kCount)).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(PoolBoundsTest, RequestThatWaitedTooLongForAThreadIsRefused) {
  Options opts;
  opts.max_pool_wait = 300ms;
  auto* s = new PoolServer(opts);
  int running = sendRequest(s->port, kHold);
  s->waitHeld(1);
  int waiting = sendRequest(s->port, kCount);
  std::this_thread::sleep_for(1500ms);  // far longer than it may wait
  s->release = true;
  EXPECT_EQ(readAll(running).substr(0, 15), "HTTP/1.1 200 OK");
  expectShed(readAll(waiting));
  EXPECT_EQ(s->counted, 0);
  EXPECT_EQ(readAll(sendRequest(s->port, kCount)).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(s->counted, 1);
}

}  // namespace
}  // namespace runbolt::httpd
