// The service shared by many request threads and the sweeper, over a real SQLite file: creates,
// reads, deletes and sweeps all at once, then a check that nothing was lost or left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "service/script.hpp"
#include "store/store.hpp"

namespace runbolt::service {
namespace {

constexpr model::Time kT0{1'717'000'000'000'000'000};
constexpr std::int64_t kHour = 3600 * model::kSecond;

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rbsvc.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = store::Open((dir_ / "scripts.db").string());
    ASSERT_FALSE(opened.err) << opened.err.text();
    db_ = std::move(opened.value);
    ASSERT_FALSE(store::Migrate(*db_)) << "migrate";
    // The sweeper and the store write to the process log; keep it out of the test output.
    logFile_ = std::tmpfile();
    log::SetFd(fileno(logFile_));
  }
  void TearDown() override {
    log::SetFd(STDERR_FILENO);
    std::fclose(logFile_);
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::DB> db_;
  std::FILE* logFile_ = nullptr;
};

// Request threads see the clock at kT0; the sweeper's clock is two hours later, so every sweep
// removes the one-hour scripts and none of the one-day ones. One-day scripts must read back
// exactly and delete exactly once; one-hour scripts may vanish at any moment.
TEST_F(ConcurrencyTest, CreatesReadsDeletesAndSweepsInParallel) {
  ScriptService requests(*db_, [] { return kT0; });
  ScriptService sweeper(*db_, [] { return model::Time{kT0.ns + 2 * kHour}; });

  constexpr int kWorkers = 6;
  constexpr int kPerWorker = 60;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<std::string>> kept(kWorkers);
  std::vector<std::vector<std::string>> shortLived(kWorkers);

  std::thread sweeping([&] {
    while (!done.load()) sweepOnce(sweeper);
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      auto fail = [&](const std::string& what) {
        ++failures;
        ADD_FAILURE() << "worker " << w << ": " << what;
      };
      for (int i = 0; i < kPerWorker; ++i) {
        const bool longLived = i % 3 != 0;
        const std::string content = "echo worker " + std::to_string(w) + " script " +
                                    std::to_string(i) + "\n" + std::string(i * 17, 'x');
        auto created =
            requests.Create({content, "bash", longLived ? "24h" : "1h"}, "http", "example.test");
        if (created.err) {
          fail("create: " + created.err.text());
          continue;
        }
        const std::string& id = created.value.Script.ID;
        if (!longLived) {
          shortLived[w].push_back(id);
          continue;
        }
        auto got = requests.GetByID(id);
        if (got.err || got.value.Content != content) fail("read back " + id);
        if (i % 2 == 0) {
          if (Error err = requests.Delete(id, "not-the-token"); err != ErrNotFound)
            fail("delete with a wrong token " + id);
          if (Error err = requests.Delete(id, created.value.AdminToken))
            fail("delete " + id + ": " + err.text());
          if (Error err = requests.Delete(id, created.value.AdminToken); err != ErrNotFound)
            fail("second delete " + id);
        } else {
          kept[w].push_back(id);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  sweeping.join();
  EXPECT_EQ(failures.load(), 0);

  sweepOnce(sweeper);
  std::size_t keptCount = 0;
  for (int w = 0; w < kWorkers; ++w) {
    for (const auto& id : kept[w]) {
      EXPECT_FALSE(requests.GetByID(id).err) << "kept script lost: " << id;
      ++keptCount;
    }
    for (const auto& id : shortLived[w])
      EXPECT_EQ(requests.GetByID(id).err, ErrNotFound) << "expired script left: " << id;
  }
  EXPECT_EQ(keptCount, static_cast<std::size_t>(kWorkers * 20));
}

}  // namespace
}  // namespace runbolt::service
