// Entries written from many threads at once reach a pipe whole, short and long alike.
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace runbolt::log {
namespace {

TEST(Log, EntriesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  SetFd(fds[1]);

  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  // Sizes on both sides of PIPE_BUF, where the kernel stops keeping a write in one piece.
  const std::vector<std::size_t> sizes = {10, 200, PIPE_BUF - 40, PIPE_BUF + 100, 70000};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        const char fill = static_cast<char>('a' + t);
        Print(fmt::format("t{} i{} {}", t, i, std::string(sizes[(t + i) % sizes.size()], fill)));
      }
    });
  }
  for (auto& w : writers) w.join();
  SetFd(STDERR_FILENO);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::map<int, int> next;  // per thread, the next entry expected
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // "YYYY/MM/DD HH:MM:SS t<thread> i<entry> <fill>"
    ASSERT_GT(line.size(), 20u);
    std::istringstream fields(line.substr(20));
    char tc, ic;
    int t, i;
    std::string fill;
    ASSERT_TRUE(fields >> tc >> t >> ic >> i >> fill) << line.substr(0, 80);
    ASSERT_EQ(fill, std::string(sizes[(t + i) % sizes.size()], static_cast<char>('a' + t)))
        << "entry t" << t << " i" << i << " was torn";
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

}  // namespace
}  // namespace runbolt::log
