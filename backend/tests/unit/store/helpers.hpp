#pragma once
// Shared pieces of the store tests: temporary database files, direct SQL on a file (outside
// the store), and capture of the statement log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "model/script.hpp"
#include "store/store.hpp"
#include "store/testing.hpp"

namespace runbolt::store::testhelp {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rbstore.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Runs SQL on the file through a connection of its own; fails the test on error.
inline Rows Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Rows rows;
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, -1, &st, &tail);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db) << " in " << sql;
    if (st == nullptr) break;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto& r = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        r.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t))
                      : std::nullopt);
      }
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db) << " in " << sql;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The statement log goes nowhere unless a test captures it.
inline int QuietFd() {
  static const int fd = ::open("/dev/null", O_WRONLY);
  return fd;
}
inline const bool kQuietLog = [] {
  testing::SetStatementLogFd(QuietFd());
  return true;
}();

// Sends the statement log to a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir)
      : path_(dir.file("statements" + std::to_string(next_++) + ".log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    testing::SetStatementLogFd(fd_);
  }
  ~LogCapture() {
    testing::SetStatementLogFd(QuietFd());
    ::close(fd_);
  }
  std::string text() const { return ReadFile(path_); }

 private:
  static inline int next_ = 0;
  std::string path_;
  int fd_;
};

inline model::Script MakeScript(std::string id, model::Time expires) {
  return model::Script{std::move(id), "#!/bin/sh\necho \"hi\"\n",
                       "sh",          std::string(64, 'a'),
                       expires,       model::Time{expires.ns - 3600 * model::kSecond + 123456789}};
}

inline std::unique_ptr<DB> OpenMigrated(const std::string& path) {
  auto db = Open(path);
  EXPECT_FALSE(db.err) << db.err.text();
  if (db.err) return nullptr;
  Error err = Migrate(*db.value);
  EXPECT_FALSE(err) << err.text();
  return std::move(db.value);
}

}  // namespace runbolt::store::testhelp
