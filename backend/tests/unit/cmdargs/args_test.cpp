/*
 * Table tests for ParseArgs, which turns the words after the program name into an Invocation
 * holding a command, ids, a list limit and a file path, or an error text. No words means Serve.
 * help, version and sweep take no further words. list takes --limit, either as a separate word or
 * after "=". delete takes one or more ids, show takes exactly one, and backup takes one non-empty
 * path. Every usage error leaves command at Serve with a non-empty error, so a caller has to check
 * error before acting on command.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace runbolt::cmd {
namespace {

// Lets each test pass a braced list of literals as the vector that ParseArgs takes.
Invocation parse(std::vector<std::string_view> args) { return ParseArgs(args); }

TEST(ParseArgs, NoArgumentsServes) {
  Invocation inv = parse({});
  EXPECT_EQ(inv.command, Command::Serve);
  EXPECT_TRUE(inv.error.empty());
}

TEST(ParseArgs, CommandsAndTheirArguments) {
  struct Case {
    std::vector<std::string_view> args;
    Command command;
    std::vector<std::string> ids;
    std::int64_t limit;
    // The cases only ever fill file for backup; every other command expects it empty.
    std::string file;
  };
  // The plain list row expects 100, the same default that the other rows name as
  // kDefaultListLimit. limit keeps it unless --limit is given, and a repeated --limit keeps the
  // last value (1 then 2 gives 2).
  const std::vector<Case> cases = {
      {{"--help"}, Command::Help, {}, kDefaultListLimit, ""},
      {{"-h"}, Command::Help, {}, kDefaultListLimit, ""},
      {{"help"}, Command::Help, {}, kDefaultListLimit, ""},
      {{"--version"}, Command::Version, {}, kDefaultListLimit, ""},
      {{"sweep"}, Command::Sweep, {}, kDefaultListLimit, ""},
      {{"list"}, Command::List, {}, 100, ""},
      {{"list", "--limit", "3"}, Command::List, {}, 3, ""},
      {{"list", "--limit=7"}, Command::List, {}, 7, ""},
      {{"list", "--limit", "9223372036854775807"}, Command::List, {}, INT64_MAX, ""},
      {{"list", "--limit", "1", "--limit", "2"}, Command::List, {}, 2, ""},
      {{"delete", "Ab3dE6gH"}, Command::Delete, {"Ab3dE6gH"}, kDefaultListLimit, ""},
      // Ids are taken as they are, even when they look like options.
      {{"delete", "a", "--limit", "-x"}, Command::Delete, {"a", "--limit", "-x"}, 100, ""},
      {{"show", "Ab3dE6gH"}, Command::Show, {"Ab3dE6gH"}, kDefaultListLimit, ""},
      {{"backup", "/tmp/copy.db"}, Command::Backup, {}, kDefaultListLimit, "/tmp/copy.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Invocation inv = parse(c.args);
    EXPECT_EQ(inv.error, "");
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.ids, c.ids);
    EXPECT_EQ(inv.limit, c.limit);
    EXPECT_EQ(inv.file, c.file);
  }
}

// A limit must be a plain decimal from 1 to INT64_MAX. Zero, a sign, white space, a suffix, hex,
// an empty value and 9223372036854775808 (one past INT64_MAX) all fail. An empty command word or a
// wrong-case flag counts as unknown.
TEST(ParseArgs, UsageErrors) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"bogus"},
      {""},
      {"--Help"},
      {"--version", "x"},
      {"sweep", "now"},
      {"delete"},
      {"show"},
      {"show", "a", "b"},
      {"backup"},
      {"backup", ""},
      {"backup", "a", "b"},
      {"list", "--limit"},
      {"list", "--limit", "0"},
      {"list", "--limit", "-1"},
      {"list", "--limit", "+5"},
      {"list", "--limit", " 5"},
      {"list", "--limit", "5x"},
      {"list", "--limit", "0x10"},
      {"list", "--limit", ""},
      {"list", "--limit="},
      {"list", "--limit", "9223372036854775808"},
      {"list", "--limit", "99999999999999999999999"},
      {"list", "5"},
      {"list", "--all"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Invocation inv = parse(args);
    EXPECT_NE(inv.error, "");
    EXPECT_EQ(inv.command, Command::Serve);  // nothing to run
  }
}

}  // namespace
}  // namespace runbolt::cmd
