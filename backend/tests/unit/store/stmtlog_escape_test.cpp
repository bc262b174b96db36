// The statement log writes request text (an id from the path, a script's content, an error text)
// escaped: an entry keeps its own line breaks and colours only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <source_location>
#include <string>
#include <vector>

#include "store/stmtlog.hpp"
#include "store/testing.hpp"

namespace runbolt::store {
namespace {

using namespace std::string_literals;

TEST(StatementLogEscape, TextValuesAreEscapedInsideTheirQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"\n2024/01/01 00:00:00 forged", R"("\x0a2024/01/01 00:00:00 forged")"},
      {"\x1b[31m\"q\"\0"s, R"("\x1b[31m\"q\"\x00")"},
      {"#!/bin/sh\necho \xe4\xb8\xad\xe6\x96\x87\r\n", R"("#!/bin/sh\x0aecho 中文\x0d\x0a")"},
      {"\xc2\x85\xff", R"("\xc2\x85\xff")"},
  };
  for (const auto& [text, want] : cases) {
    const stmtlog::Value values[] = {std::string_view(text), std::int64_t{7}};
    EXPECT_EQ(stmtlog::Inline("SELECT * FROM t WHERE id = ? AND n = ?", values),
              "SELECT * FROM t WHERE id = " + want + " AND n = 7");
  }
}

TEST(StatementLogEscape, FailedEntryEscapesTheErrorAndValues) {
  char name[] = "/tmp/rbstmtXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  testing::SetStatementLogFd(fd);
  const stmtlog::Value values[] = {std::string_view("id\n\x1b[2Jx")};
  stmtlog::Finish(std::source_location::current(), stmtlog::Start(),
                  Error::New("no such row: \"id\n\x1b[2Jx\""), 0, "SELECT 1 WHERE id = ?", values);
  testing::SetStatementLogFd(STDOUT_FILENO);
  std::string entry(4096, '\0');
  entry.resize(static_cast<std::size_t>(pread(fd, entry.data(), entry.size(), 0)));
  close(fd);
  // The entry's own framing: CR LF first, one line break after the error, colour codes.
  ASSERT_EQ(entry.rfind("\r\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("no such row: \"id\\x0a\\x1b[2Jx\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("SELECT 1 WHERE id = \"id\\x0a\\x1b[2Jx\"\n"), std::string::npos) << entry;
  EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 3) << entry;
  EXPECT_EQ(entry.find("\x1b[2J"), std::string::npos) << entry;
}

}  // namespace
}  // namespace runbolt::store
