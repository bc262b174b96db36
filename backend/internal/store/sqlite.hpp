#pragma once
// A thin RAII layer over the SQLite C API: a connection, a prepared statement and a write
// transaction. Objects are always valid until destroyed; names follow SQLite's own.
//
// None of these classes locks anything: a Connection (with its statements) is used by one thread
// at a time. The store guarantees that with its writer mutex and its reader pool.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace runbolt::store::sqlite {

class Connection;

// One prepared statement. Reset (and its bindings cleared) by reset(); a statement that is not
// reset after its last step keeps its read snapshot open, so callers reset it when done.
class Statement {
 public:
  Statement() = default;  // empty; only the value beside an error
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t value);

  // Runs one step: true when a row is ready, false when the statement is done; err is set (and
  // the statement reset) on failure.
  bool step(Error* err);
  void reset();

  int columnCount() const { return sqlite3_column_count(stmt_); }
  const char* columnName(int i) const { return sqlite3_column_name(stmt_, i); }
  bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::string getText(int i) const;
  std::int64_t getInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  // False for statements that change nothing (SELECT, read-only PRAGMA).
  bool readOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so a cached statement never keeps a snapshot open.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& s) : s_(s) {}
  ~ResetOnExit() { s_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& s_;
};

class Connection {
 public:
  // Opens the file with the given SQLITE_OPEN_* flags (SQLITE_OPEN_NOMUTEX is always added:
  // callers serialise use of a connection themselves).
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares a statement for one use.
  Result<Statement> prepare(std::string_view sql);
  // Returns this connection's prepared statement for sql, preparing it on first use. The pointer
  // stays valid for the connection's life.
  Result<Statement*> cached(const std::string& sql);

  // Runs a statement that returns no rows we need.
  Error exec(std::string_view sql);
  // Runs a query that returns one value, as text (nullopt for no row or NULL).
  Result<std::optional<std::string>> queryText(std::string_view sql);

  Error lastError() const;
  std::int64_t totalChanges() const { return sqlite3_total_changes64(db_); }
  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, Statement, std::less<>> cache_;
};

// A write transaction: BEGIN IMMEDIATE on begin(), ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(c) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  static constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
  static constexpr std::string_view kCommit = "COMMIT";

  Error begin();
  Error commit();
  void rollback();

 private:
  Connection& c_;
  bool open_ = false;
};

}  // namespace runbolt::store::sqlite
