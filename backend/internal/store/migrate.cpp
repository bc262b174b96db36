// Brings a database file to the schema of the table `scripts`: creates what is missing, redefines
// columns that do not fit by rebuilding the table, and never drops anything.
#include <array>
#include <optional>
#include <vector>

#include "ascii/ascii.hpp"
#include "store/ddl.hpp"
#include "store/sqlitedb.hpp"
#include "store/stmtlog.hpp"
#include "store/store.hpp"

namespace runbolt::store {
namespace {

using stmtlog::Value;

// The rebuild creates kTempTable, copies the rows into it and renames it to kTable, all inside one
// transaction.
constexpr std::string_view kTable = "scripts";
constexpr std::string_view kTempTable = "scripts__temp";

struct ColumnSpec {
  std::string_view name;
  std::string_view type;
  bool not_null;
  std::optional<std::int64_t> width;  // the record's declared limit
};

// kColumns[0] becomes the PRIMARY KEY in createTableSql. id is not declared NOT NULL, and
// needsRedefinition checks only its width. Missing columns are added and checked in this order.
constexpr std::array<ColumnSpec, 6> kColumns{{
    {"id", "text", false, 8},
    {"content", "text", true, std::nullopt},
    {"runtime", "text", true, 16},
    {"admin_token", "text", true, 64},
    {"expires_at", "datetime", true, std::nullopt},
    {"created_at", "datetime", true, std::nullopt},
}};

struct IndexSpec {
  std::string_view name;
  std::string_view column;
};

// Each index is created only when sqlite_master has none of that name on kTable; an existing one
// with another definition is left as it is.
constexpr std::array<IndexSpec, 2> kIndexes{{
    {"idx_scripts_runtime", "runtime"},
    {"idx_scripts_expires_at", "expires_at"},
}};

// Backticks inside a name are doubled, so a`b becomes `a``b`.
std::string quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// "`runtime` text NOT NULL"
std::string definition(const ColumnSpec& c) {
  return quote(c.name) + " " + std::string(c.type) + (c.not_null ? " NOT NULL" : "");
}

// Each column definition ends with a comma, and the key constraint follows the last one: `id`
// text, …, `created_at` datetime NOT NULL,PRIMARY KEY (`id`).
std::string createTableSql() {
  std::string sql = "CREATE TABLE " + quote(kTable) + " (";
  for (const ColumnSpec& c : kColumns) sql += definition(c) + ",";
  return sql + "PRIMARY KEY (" + quote(kColumns[0].name) + "))";
}

std::string createIndexSql(const IndexSpec& ix) {
  return "CREATE INDEX " + quote(ix.name) + " ON " + quote(kTable) + "(" + quote(ix.column) + ")";
}

// One row of PRAGMA table_info.
struct PresentColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
};

// The present type's base must be a prefix of the wanted type text. Example: runtime declared
// varchar(16) gives base varchar, which "text not null" does not start with, so the table is
// rebuilt. An empty declared type is a prefix of anything and passes. A default other than the
// literal NULL also forces a rebuild.
bool needsRedefinition(const ColumnSpec& want, const PresentColumn& have) {
  const ddl::DeclaredType t = ddl::ParseType(have.type);
  if (want.name != "id") {
    const std::string full =
        ascii::Lower(std::string(want.type) + (want.not_null ? " NOT NULL" : ""));
    if (!full.starts_with(t.base)) return true;
    if (want.not_null && !have.not_null) return true;
    if (have.default_value && ascii::Lower(*have.default_value) != "null") return true;
  }
  // Width is checked for every column, id included, and only when both sides give one: id declared
  // varchar(10) differs from 8 and is rebuilt, while a plain text id is not.
  return want.width && t.length && *t.length != *want.width;
}

class Migrator {
 public:
  Migrator(SqliteDB& db, sqlite::Connection& c) : db_(db), c_(c) {}

  // run opens no transaction of its own, so on an existing table each ADD and each rebuild commits
  // separately. After a failure part way, a later run checks everything again and continues from
  // what it finds.
  Error run() {
    auto tables = count("table", kTable);
    if (tables.err) return tables.err;
    // A fresh file gets the whole schema at once, so no column checks are needed.
    if (tables.value == 0) {
      if (Error err = exec(createTableSql())) return err;
      for (const IndexSpec& ix : kIndexes) {
        if (Error err = exec(createIndexSql(ix))) return err;
      }
      return {};
    }

    auto present = columns(kTable);
    if (present.err) return present.err;
    for (const ColumnSpec& want : kColumns) {
      const PresentColumn* have = find(present.value, want.name);
      if (have == nullptr) {
        if (Error err = exec("ALTER TABLE " + quote(kTable) + " ADD " + definition(want))) {
          return err;
        }
      } else if (needsRedefinition(want, *have)) {
        if (Error err = rebuild(want)) return err;
      }
    }

    for (const IndexSpec& ix : kIndexes) {
      auto n = count("index", ix.name);
      if (n.err) return n.err;
      if (n.value == 0) {
        if (Error err = exec(createIndexSql(ix))) return err;
      }
    }
    return {};
  }

 private:
  using Row = std::vector<std::optional<std::string>>;

  Result<std::vector<Row>> query(const std::string& sql, std::span<const Value> values = {},
                                 std::source_location loc = std::source_location::current()) {
    const std::int64_t start = stmtlog::Start();
    auto st = c_.prepare(sql);
    if (st.err) {
      stmtlog::Finish(loc, start, st.err, std::nullopt, sql, values);
      return st.err;
    }
    BindValues(st.value, values);
    std::vector<Row> rows;
    Error err;
    while (st.value.step(&err)) {
      Row& r = rows.emplace_back();
      // A NULL cell becomes nullopt, so callers can tell it from empty text.
      for (int i = 0; i < st.value.columnCount(); ++i) {
        r.push_back(st.value.isNull(i) ? std::nullopt
                                       : std::optional<std::string>(st.value.getText(i)));
      }
    }
    if (!st.value.readOnly()) db_.countWrite();
    std::optional<std::int64_t> n;
    if (!err) n = static_cast<std::int64_t>(rows.size());
    stmtlog::Finish(loc, start, err, n, sql, values);
    if (err) return err;
    return rows;
  }

  // The change count is the difference in totalChanges across the statement: before 10 and after
  // 11 gives 1. Only one step is run, so exec suits statements without result rows.
  Error exec(const std::string& sql, std::source_location loc = std::source_location::current()) {
    const std::int64_t start = stmtlog::Start();
    const std::int64_t before = c_.totalChanges();
    auto st = c_.prepare(sql);
    Error err = st.err;
    if (!err) {
      st.value.step(&err);
      if (!st.value.readOnly()) db_.countWrite();
    }
    std::optional<std::int64_t> rows;
    if (!err) rows = c_.totalChanges() - before;
    stmtlog::Finish(loc, start, err, rows, sql);
    return err;
  }

  // Number of schema entries of the type with the name, on our table.
  Result<std::int64_t> count(std::string_view type, std::string_view name,
                             std::source_location loc = std::source_location::current()) {
    const std::array<Value, 3> values{type, kTable, name};
    auto rows = query(
        "SELECT count(*) FROM `sqlite_master` WHERE type = ? AND tbl_name = ? AND "
        "name = ?",
        values, loc);
    if (rows.err) return rows.err;
    // count(*) always returns exactly one row, and a NULL there reads as 0.
    return std::stoll(rows.value.at(0).at(0).value_or("0"));
  }

  Result<std::vector<PresentColumn>> columns(std::string_view table) {
    auto rows = query("PRAGMA table_info(" + quote(table) + ")");
    if (rows.err) return rows.err;
    std::vector<PresentColumn> out;
    for (const Row& r : rows.value) {
      // cid, name, type, notnull, dflt_value, pk
      out.push_back(PresentColumn{r.at(1).value_or(""), r.at(2).value_or(""),
                                  r.at(3).value_or("0") != "0", r.at(4)});
    }
    return out;
  }

  static const PresentColumn* find(const std::vector<PresentColumn>& cols, std::string_view name) {
    for (const PresentColumn& c : cols) {
      // SQLite matches column names without regard to case.
      if (ascii::IEquals(c.name, name)) return &c;
    }
    return nullptr;
  }

  // SQLite cannot change a column in place: the table is re-created under a temporary name with
  // the column's new definition, filled, and renamed, all in one transaction. The indexes the
  // drop takes with it are re-created from their stored statements.
  Error rebuild(const ColumnSpec& want) {
    // The new table is built from the stored CREATE statement, so every other column, constraint
    // and table option is kept as written.
    const std::array<Value, 2> table_key{std::string_view("table"), kTable};
    auto stored = query("SELECT sql FROM `sqlite_master` WHERE type = ? AND name = ?", table_key);
    if (stored.err) return stored.err;
    if (stored.value.empty() || !stored.value[0][0]) {
      return Error::New("no stored definition for table scripts");
    }
    auto create = ddl::RewriteTable(*stored.value[0][0], kTempTable, want.name, definition(want));
    if (create.err) return create.err;

    const std::array<Value, 2> index_key{std::string_view("index"), kTable};
    // Indexes that SQLite made for PRIMARY KEY or UNIQUE have no sql and return with the new
    // table. Only explicit ones are read here, before the drop removes them.
    auto indexes =
        query("SELECT sql FROM `sqlite_master` WHERE type = ? AND tbl_name = ? AND sql IS NOT NULL",
              index_key);
    if (indexes.err) return indexes.err;
    auto old_columns = columns(kTable);
    if (old_columns.err) return old_columns.err;

    auto fk = query("PRAGMA foreign_keys");
    if (fk.err) return fk.err;
    const bool fk_on = !fk.value.empty() && fk.value[0][0].value_or("0") == "1";
    if (fk_on) {
      if (Error err = exec("PRAGMA foreign_keys = OFF")) return err;
    }

    // IMMEDIATE takes the write lock at the start, so no other writer can commit between the copy
    // and the rename.
    Error err = exec("BEGIN IMMEDIATE");
    if (!err) err = exec(create.value);
    if (!err) {
      auto new_columns = columns(kTempTable);
      err = new_columns.err;
      std::string names;
      // Only columns both tables have are copied, and they are named explicitly so their order in
      // the two tables need not match. A column only the new table has is left to its default.
      for (const PresentColumn& c : new_columns.value) {
        if (find(old_columns.value, c.name) == nullptr) continue;
        if (!names.empty()) names += ',';
        names += quote(c.name);
      }
      if (!err) {
        err = exec("INSERT INTO " + quote(kTempTable) + " (" + names + ") SELECT " + names +
                   " FROM " + quote(kTable));
      }
    }
    // The drop also removes the old table's indexes, which frees their names for the statements
    // run again below.
    if (!err) err = exec("DROP TABLE " + quote(kTable));
    if (!err) err = exec("ALTER TABLE " + quote(kTempTable) + " RENAME TO " + quote(kTable));
    for (const Row& ix : indexes.value) {
      if (!err) err = exec(*ix.at(0));
    }
    if (!err) err = exec("COMMIT");
    // Any failure after BEGIN rolls back to the untouched original table. The ROLLBACK's own
    // result is ignored, and the first error is returned.
    if (err && c_.inTransaction()) exec("ROLLBACK");

    // Foreign keys are switched back on after success and failure alike, and that step's error is
    // returned only when the rebuild itself succeeded.
    if (fk_on) {
      Error fk_err = exec("PRAGMA foreign_keys = ON");
      if (!err) err = fk_err;
    }
    return err;
  }

  SqliteDB& db_;
  sqlite::Connection& c_;
};

}  // namespace

// Only a SqliteDB can be migrated, because the migration needs its writer connection and its write
// count. Every statement runs on the connection writer() gives.
Error Migrate(DB& db) {
  auto* s = dynamic_cast<SqliteDB*>(&db);
  if (s == nullptr) return Error::New("migrate: the database was not opened by store::Open");
  auto w = s->writer();
  return Migrator(*s, w.conn).run();
}

}  // namespace runbolt::store
