/*
 * Tests Migrate against real SQLite files that are set up and inspected through a separate
 * connection. A new file must get exactly one table text and two indexes. Existing tables that
 * differ in columns, types, nullability, defaults or indexes must be brought to that schema with
 * their rows intact. Failed steps must roll back and be logged, and any second start must write
 * nothing. The statement log is captured per test so failures can be checked by their text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace runbolt::store {
namespace {

using testhelp::LogCapture;
using testhelp::ReadFile;
using testhelp::Sql;
using testhelp::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compared verbatim with sqlite_master, so any change in quoting or spacing here must match what
// the migration writes.
const std::string kTableSql =
    "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text NOT NULL,"
    "`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,`created_at` datetime NOT NULL,"
    "PRIMARY KEY (`id`))";
const std::string kRuntimeIndexSql = "CREATE INDEX `idx_scripts_runtime` ON `scripts`(`runtime`)";
const std::string kExpiresIndexSql =
    "CREATE INDEX `idx_scripts_expires_at` ON `scripts`(`expires_at`)";
// Joined with semicolons so it can be appended to a setup script; Sql prepares and runs one
// statement after another from the same string.
const std::string kIndexes = kRuntimeIndexSql + ";" + kExpiresIndexSql + ";";

// The timestamps carry nine fractional digits, so any rebuild that reformats or rounds them fails
// the exact comparison against kRowValues.
const std::string kRow =
    "INSERT INTO scripts (id, content, runtime, admin_token, expires_at, created_at) VALUES "
    "('Ab3dE6gH', 'echo \"x\"', 'bash', 'digest', '2099-01-02T03:04:05.123456789Z', "
    "'2024-01-02T03:04:05.000000001Z');";
const std::vector<std::optional<std::string>> kRowValues{"Ab3dE6gH",
                                                         "echo \"x\"",
                                                         "bash",
                                                         "digest",
                                                         "2099-01-02T03:04:05.123456789Z",
                                                         "2024-01-02T03:04:05.000000001Z"};

// "name type notnull default pk" for each column of the table (SQLite shows some declared
// types in upper case, so types are compared in lower case).
std::vector<std::string> Columns(const std::string& path) {
  // Example: `note` text DEFAULT 'n' becomes "note text 0 'n' 0"; a default that is absent (NULL
  // in table_info) is shown as "-", while an explicitly declared DEFAULT NULL is shown as the text
  // NULL.
  std::vector<std::string> out;
  for (const auto& r : Sql(path, "PRAGMA table_info(scripts)")) {
    std::string type = *r[2];
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(*r[1] + " " + type + " " + *r[3] + " " + r[4].value_or("-") + " " + *r[5]);
  }
  return out;
}

// id is not declared NOT NULL, so its notnull field is 0 even though it is the key.
const std::vector<std::string> kCanonicalColumns{
    "id text 0 - 1",          "content text 1 - 0",        "runtime text 1 - 0",
    "admin_token text 1 - 0", "expires_at datetime 1 - 0", "created_at datetime 1 - 0"};

// The filter on sql drops the automatic index SQLite creates for the primary key; ordering by type
// descending lists the table before the indexes, then names sort expires_at before runtime.
std::vector<std::string> SchemaEntries(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r :
       Sql(path,
           "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, "
           "name")) {
    out.push_back(*r[0] + " " + *r[1] + ": " + r[2].value_or("NULL"));
  }
  return out;
}

// The modification time is kept alongside the bytes so that a rewrite of identical content is
// still caught.
struct FileState {
  std::string bytes;
  timespec mtime{};
};

FileState Snapshot(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return FileState{ReadFile(path), st.st_mtim};
}

// The log is empty because creating the schema on a new file records nothing.
TEST(Migrate, NewFileGetsExactlyTheTableAndTwoIndexes) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  LogCapture log(dir);
  { ASSERT_TRUE(testhelp::OpenMigrated(path)); }
  EXPECT_THAT(SchemaEntries(path), ElementsAre("table scripts: " + kTableSql,
                                               "index idx_scripts_expires_at: " + kExpiresIndexSql,
                                               "index idx_scripts_runtime: " + kRuntimeIndexSql));
  EXPECT_EQ(Columns(path), kCanonicalColumns);
  EXPECT_EQ(log.text(), "");
}

TEST(Migrate, SecondStartChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("twice.db");
  {
    auto db = testhelp::OpenMigrated(path);
    ASSERT_TRUE(db);
    // The row gives the file real content to compare; its expiry does not matter here.
    ASSERT_FALSE(db->insertScript(testhelp::MakeScript("Ab3dE6gH", model::Now())));
  }
  const FileState before = Snapshot(path);
  {
    auto db = Open(path);
    ASSERT_FALSE(db.err) << db.err.text();
    // The counters are read just before and after Migrate, so work done by Open itself is
    // excluded.
    const auto c0 = testing::Counters(*db.value);
    ASSERT_FALSE(Migrate(*db.value));
    const auto c1 = testing::Counters(*db.value);
    EXPECT_EQ(c1.writeStatements, c0.writeStatements);
    EXPECT_EQ(c1.totalChanges, c0.totalChanges);
  }
  const FileState after = Snapshot(path);
  // The bytes are compared with == so that a failure prints a short message instead of both whole
  // files.
  EXPECT_TRUE(after.bytes == before.bytes) << "file content changed";
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

struct ExistingTable {
  const char* name;
  std::string setup;                 // statements run on an empty file before Open
  std::vector<std::string> columns;  // table_info after the migration
  bool changes;                      // whether the migration has anything to write
  // Lets gtest print a case by its name instead of dumping its fields.
  friend void PrintTo(const ExistingTable& t, std::ostream* os) { *os << t.name; }
};

class MigrateExisting : public ::testing::TestWithParam<ExistingTable> {};

TEST_P(MigrateExisting, BringsTheTableToTheSchemaKeepingRows) {
  const ExistingTable& tc = GetParam();
  TempDir dir;
  const std::string path = dir.file("old.db");
  Sql(path, tc.setup);
  // MissingColumnOnEmptyTable has no row, so the row checks below are skipped for it.
  const bool has_row = !Sql(path, "SELECT 1 FROM scripts").empty();
  LogCapture log(dir);
  {
    auto db = Open(path);
    ASSERT_FALSE(db.err) << db.err.text();
    Error err = Migrate(*db.value);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(testing::Counters(*db.value).writeStatements > 0, tc.changes);

    // The rows are still there and readable; inserts name only the six columns.
    if (has_row) {
      // The stored row expires in 2099, so it is live at any current time.
      auto found = db.value->findLive("Ab3dE6gH", model::Now());
      ASSERT_FALSE(found.err) << found.err.text();
      EXPECT_EQ(found.value.Content, "echo \"x\"");
      EXPECT_EQ(found.value.ExpiresAt, model::ParseStored("2099-01-02T03:04:05.123456789Z").value);
    }
    const model::Script s =
        testhelp::MakeScript("Zz9yX8wV", model::Time{model::Now().ns + 60 * model::kSecond});
    ASSERT_FALSE(db.value->insertScript(s));
    auto back = db.value->findLive(s.ID, model::Now());
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(back.value, s);
    // The key is still a key.
    EXPECT_TRUE(db.value->insertScript(s));
  }
  // Checked after the store is closed so that another connection sees the final schema.
  EXPECT_EQ(Columns(path), tc.columns);
  if (has_row) {
    auto rows = Sql(path,
                    "SELECT id, content, runtime, admin_token, expires_at, created_at FROM scripts "
                    "WHERE id = 'Ab3dE6gH'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], kRowValues);
  }
  // Exactly the two schema indexes must exist, whether they were already present, missing or
  // dropped by a rebuild.
  auto indexes = Sql(path,
                     "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'scripts' "
                     "AND name LIKE 'idx_scripts_%' ORDER BY name");
  EXPECT_EQ(indexes.size(), 2u);
  EXPECT_THAT(log.text(), HasSubstr("UNIQUE constraint failed"));  // the duplicate above

  // Whatever the first start did, the second one has nothing left to do.
  const FileState before = Snapshot(path);
  {
    auto db = Open(path);
    ASSERT_FALSE(db.err);
    ASSERT_FALSE(Migrate(*db.value));
    EXPECT_EQ(testing::Counters(*db.value).writeStatements, 0);
  }
  // Whatever path the first start took, a second Open and Migrate leave the file bytes unchanged.
  EXPECT_TRUE(Snapshot(path).bytes == before.bytes);
}

// An extra column outside the schema is kept as declared, at the end, with its default.
const std::vector<std::string> kWithNote = [] {
  auto c = kCanonicalColumns;
  c.push_back("note text 0 'n' 0");
  return c;
}();

// Only ExtraColumnKept and DeclaredNullDefaultAndMatchingWidthsAccepted expect no writes. In the
// second, text(8) on id is left alone while text(10) in WrongKeyLengthRebuilt is rebuilt, and
// upper-case TEXT(16) with DEFAULT NULL on runtime is accepted as it stands. The name lambda turns
// each case's name into its test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrateExisting,
    ::testing::Values(
        ExistingTable{"MissingColumnOnEmptyTable",
                      "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text "
                      "NOT NULL,`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,"
                      "PRIMARY KEY (`id`));",
                      kCanonicalColumns, true},
        ExistingTable{"ExtraColumnKept",
                      "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text "
                      "NOT NULL,`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,"
                      "`created_at` datetime NOT NULL,`note` text DEFAULT 'n',PRIMARY KEY "
                      "(`id`));" +
                          kIndexes + kRow,
                      kWithNote, false},
        ExistingTable{"WrongTypeRebuilt",
                      "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` "
                      "varchar(255) NOT NULL,`admin_token` text NOT NULL,`expires_at` datetime "
                      "NOT NULL,`created_at` datetime NOT NULL,PRIMARY KEY (`id`));" +
                          kIndexes + kRow,
                      kCanonicalColumns, true},
        ExistingTable{"WrongKeyLengthRebuilt",
                      "CREATE TABLE `scripts` (`id` text(10),`content` text NOT NULL,`runtime` "
                      "text NOT NULL,`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,"
                      "`created_at` datetime NOT NULL,PRIMARY KEY (`id`));" +
                          kRow,
                      kCanonicalColumns, true},
        ExistingTable{"InlineKeyKeptThroughRebuild",
                      "CREATE TABLE scripts (id varchar(10) PRIMARY KEY, content text NOT NULL, "
                      "runtime text NOT NULL, admin_token text NOT NULL, expires_at datetime NOT "
                      "NULL, created_at datetime NOT NULL);" +
                          kRow,
                      kCanonicalColumns, true},
        ExistingTable{"NullableColumnRebuilt",
                      "CREATE TABLE `scripts` (`id` text,`content` text,`runtime` text NOT NULL,"
                      "`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,`created_at` "
                      "datetime NOT NULL,PRIMARY KEY (`id`));" +
                          kIndexes + kRow,
                      kCanonicalColumns, true},
        ExistingTable{"DefaultValueRebuilt",
                      "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text "
                      "NOT NULL DEFAULT 'bash',`admin_token` text NOT NULL,`expires_at` datetime "
                      "NOT NULL,`created_at` datetime NOT NULL,PRIMARY KEY (`id`));" +
                          kIndexes + kRow,
                      kCanonicalColumns, true},
        ExistingTable{"DeclaredNullDefaultAndMatchingWidthsAccepted",
                      "CREATE TABLE `scripts` (`id` text(8),`content` text(100) NOT NULL,"
                      "`runtime` TEXT(16) NOT NULL DEFAULT NULL,`admin_token` text(64) NOT NULL,"
                      "`expires_at` datetime NOT NULL,`created_at` datetime NOT NULL,PRIMARY KEY "
                      "(`id`));" +
                          kIndexes + kRow,
                      {"id text(8) 0 - 1", "content text(100) 1 - 0", "runtime text(16) 1 NULL 0",
                       "admin_token text(64) 1 - 0", "expires_at datetime 1 - 0",
                       "created_at datetime 1 - 0"},
                      false},
        ExistingTable{"MissingIndexCreated", kTableSql + ";" + kExpiresIndexSql + ";" + kRow,
                      kCanonicalColumns, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two columns to redefine: two rebuilds, and an index the schema does not name survives both.
TEST(Migrate, RebuildKeepsOtherIndexes) {
  // content is nullable and expires_at is varchar, so two columns differ from the schema;
  // idx_other must come back with its original text after both rebuilds.
  TempDir dir;
  const std::string path = dir.file("idx.db");
  Sql(path,
      "CREATE TABLE scripts (id text, content text, runtime text NOT NULL, admin_token text NOT "
      "NULL, expires_at varchar NOT NULL, created_at datetime NOT NULL, PRIMARY KEY (id));"
      "CREATE INDEX idx_other ON scripts(created_at, id);");
  { ASSERT_TRUE(testhelp::OpenMigrated(path)); }
  auto other = Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'idx_other'");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(*other[0][0], "CREATE INDEX idx_other ON scripts(created_at, id)");
}

// One case fails on ALTER TABLE ADD of a NOT NULL column without a default, which SQLite refuses
// when the table has rows; the other fails while copying a NULL content into the rebuilt table
// scripts__temp.
TEST(Migrate, FailuresStopTheMigrationAndAreLogged) {
  struct Case {
    const char* name;
    std::string setup;
    std::string error;
    std::string statement;  // as it appears in the log
  };
  const std::string five_columns =
      "CREATE TABLE `scripts` (`id` text,`content` text NOT NULL,`runtime` text NOT NULL,"
      "`admin_token` text NOT NULL,`expires_at` datetime NOT NULL,PRIMARY KEY (`id`));"
      "INSERT INTO scripts VALUES ('Ab3dE6gH', 'c', 'bash', 'd', 'x');";
  const std::string nullable_with_null =
      "CREATE TABLE `scripts` (`id` text,`content` text,`runtime` text NOT NULL,`admin_token` "
      "text NOT NULL,`expires_at` datetime NOT NULL,`created_at` datetime NOT NULL,PRIMARY KEY "
      "(`id`));" +
      kIndexes + "INSERT INTO scripts VALUES ('Ab3dE6gH', NULL, 'bash', 'd', 'x', 'y');";
  const std::vector<Case> cases{
      {"missing NOT NULL column on a table with rows", five_columns,
       "Cannot add a NOT NULL column with default value NULL",
       "ALTER TABLE `scripts` ADD `created_at` datetime NOT NULL"},
      {"rebuild that cannot copy the rows", nullable_with_null,
       "NOT NULL constraint failed: scripts__temp.content",
       "INSERT INTO `scripts__temp` (`id`,`content`,`runtime`,`admin_token`,`expires_at`,"
       "`created_at`) SELECT `id`,`content`,`runtime`,`admin_token`,`expires_at`,`created_at` "
       "FROM `scripts`"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.file("bad.db");
    Sql(path, tc.setup);
    // Taken before Open, so the comparison after Migrate shows that no temporary table, index or
    // altered definition from the failed step is left.
    const auto schema_before = SchemaEntries(path);
    LogCapture log(dir);
    {
      auto db = Open(path);
      ASSERT_FALSE(db.err);
      Error err = Migrate(*db.value);
      EXPECT_EQ(err.text(), tc.error);
    }
    // Nothing of the failed step is left behind, and the row is still there.
    EXPECT_EQ(SchemaEntries(path), schema_before);
    // count(*) comes back as text through Sql, hence the string "1".
    EXPECT_EQ(Sql(path, "SELECT count(*) FROM scripts")[0][0], "1");
    const std::string text = log.text();
    // The log line names the migration source file where the failing statement was run.
    EXPECT_THAT(text, HasSubstr("migrate.cpp:"));
    // The error text must appear exactly, framed by the escape sequences the statement logger
    // writes around it.
    EXPECT_THAT(text, HasSubstr("\x1b[35;1m" + tc.error + "\n\x1b[0m\x1b[33m["));
    // The failing statement is logged with "[rows:-]" in place of a row count, followed by the
    // exact SQL text.
    EXPECT_THAT(text, HasSubstr("\x1b[34;1m[rows:-]\x1b[0m " + tc.statement + "\n"));
  }
}

// Fake is a DB that was not produced by Open, so Migrate must return an error instead of working
// on it.
TEST(Migrate, RefusesAForeignDB) {
  struct Fake : DB {
    Error insertScript(const model::Script&, std::source_location) override { return {}; }
    Result<model::Script> findLive(std::string_view, model::Time, std::source_location) override {
      return model::Script{};
    }
    Result<std::int64_t> deleteOwned(std::string_view, std::string_view,
                                     std::source_location) override {
      return 0;
    }
    Result<std::int64_t> deleteExpired(model::Time, std::source_location) override { return 0; }
  } fake;
  EXPECT_TRUE(Migrate(fake));
}

}  // namespace
}  // namespace runbolt::store
