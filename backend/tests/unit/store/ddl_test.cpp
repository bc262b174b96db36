/*
 * Tests two DDL helpers by table-driven cases: ParseType splits a declared column type into a
 * lower-cased base name and an optional length, and RewriteTable takes a CREATE TABLE statement,
 * renames the table and swaps one column's definition while copying every other byte of the
 * statement through. Each case is checked on its own, with the input in the failure message or
 * trace.
 */
#include "store/ddl.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace runbolt::store::ddl {
namespace {

// Only the first number inside the parentheses becomes the length, so "DECIMAL(10,2)" gives 10;
// spaces around it are allowed, and a multi-word base such as "double precision" keeps its inner
// space.
TEST(ParseType, SplitsNameAndLength) {
  struct Case {
    std::string declared;
    std::string base;
    std::optional<std::int64_t> length;
  };
  for (const Case& c : std::vector<Case>{
           {"text", "text", std::nullopt},
           {"VARCHAR(10)", "varchar", 10},
           {"varchar ( 255 )", "varchar", 255},
           {"DECIMAL(10,2)", "decimal", 10},
           {"double precision", "double precision", std::nullopt},
           {"", "", std::nullopt},
       }) {
    // An empty declaration is a valid input here and yields an empty base with no length, not an
    // error.
    DeclaredType t = ParseType(c.declared);
    EXPECT_EQ(t.base, c.base) << c.declared;
    EXPECT_EQ(t.length, c.length) << c.declared;
  }
}

// The output always starts with "CREATE TABLE" and the new name in backquotes, even when the input
// was lower case or used another quoting style.
TEST(RewriteTable, ReplacesOneColumnAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string column;
    std::string want;  // empty: an error
  };
  // The replacement definition already carries its own quoted name, so the column's original
  // spelling and quoting (for example "run""time", which matches the name run"time) do not
  // survive.
  const std::string def = "`runtime` text NOT NULL";
  // These cases show what the rewriter must not treat as column boundaries or as the target
  // column: commas in string literals and comments, a CONSTRAINT clause whose name equals the
  // column, and the words PRIMARY KEY inside a CHECK string; an inline PRIMARY KEY on the target
  // is kept after the new definition.
  for (const Case& c : std::vector<Case>{
           {"backquoted",
            "CREATE TABLE `scripts` (`id` text,`runtime` varchar(255) NOT NULL,"
            "PRIMARY KEY (`id`))",
            "runtime", "CREATE TABLE `t` (`id` text,`runtime` text NOT NULL,PRIMARY KEY (`id`))"},
           {"bare, spaced, upper case, options after the list",
            "create table scripts ( id text ,  RUNTIME text default 'a,b' , x int ) WITHOUT ROWID",
            "runtime",
            "CREATE TABLE `t` ( id text ,  `runtime` text NOT NULL , x int ) WITHOUT ROWID"},
           {"double quotes and brackets, comment with a comma",
            "CREATE TABLE \"scripts\" ([id] text, -- the key, 8 chars\n\"run\"\"time\" text)",
            "run\"time",
            "CREATE TABLE `t` ([id] text, -- the key, 8 chars\n`runtime` text NOT NULL)"},
           {"table constraint named like the column is skipped",
            "CREATE TABLE s (a text, CONSTRAINT runtime CHECK (a <> ''), runtime text(3))",
            "runtime",
            "CREATE TABLE `t` (a text, CONSTRAINT runtime CHECK (a <> ''), `runtime` text NOT "
            "NULL)"},
           {"inline key kept", "CREATE TABLE s (id varchar(10) NOT NULL PRIMARY KEY, b text)", "id",
            "CREATE TABLE `t` (`runtime` text NOT NULL PRIMARY KEY, b text)"},
           {"key inside a CHECK is not a key",
            "CREATE TABLE s (id text CHECK (id <> 'PRIMARY KEY'), b text)", "id",
            "CREATE TABLE `t` (`runtime` text NOT NULL, b text)"},
           {"no such column", "CREATE TABLE s (a text)", "runtime", ""},
           {"no column list", "CREATE TABLE s AS SELECT 1", "runtime", ""},
       }) {
    SCOPED_TRACE(c.name);
    // The column name is matched without regard to case or quoting: "RUNTIME" and "runtime" both
    // match runtime.
    auto out = RewriteTable(c.in, "t", c.column, def);
    if (c.want.empty()) {
      EXPECT_TRUE(out.err);
    } else {
      ASSERT_FALSE(out.err) << out.err.text();
      EXPECT_EQ(out.value, c.want);
    }
  }
}

}  // namespace
}  // namespace runbolt::store::ddl
