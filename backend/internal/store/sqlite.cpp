/*
 * Wraps the SQLite C API in owning types. Statement owns one sqlite3_stmt and finalizes it when it
 * is move-assigned over or destroyed. Connection owns the sqlite3 handle and a map of persistent
 * prepared statements keyed by SQL text, and its destructor clears that map before closing the
 * handle. Transaction runs BEGIN IMMEDIATE, COMMIT and ROLLBACK through Connection::exec, and its
 * open_ flag makes the destructor roll back only a transaction it began and did not finish.
 */
#include "store/sqlite.hpp"

#include <utility>

namespace runbolt::store::sqlite {

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Finalize the statement this object held before taking o's. sqlite3_finalize accepts a null
    // pointer, so assigning into an empty Statement works.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the string_view may point at a temporary
  // that is gone before step runs.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

bool Statement::step(Error* err) {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  *err = Error::New(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  // Resetting after a failed step leaves the statement ready to run again rather than stuck part
  // way through.
  sqlite3_reset(stmt_);
  return false;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::getText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return {};
  // The length comes from sqlite3_column_bytes, read after sqlite3_column_text, so text holding
  // NUL bytes is returned whole.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, int flags) {
  // Without memory statistics every allocation inside SQLite would take one process-wide lock,
  // which the request threads would fight over. Only possible before SQLite starts up; when
  // something else started it first, the setting stays as it was.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that carries the error text; it is closed either
    // way, and sqlite3_close_v2 accepts null.
    Error err = Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // Extended codes put subcodes above the low byte of sqlite3_errcode, which is why the store's
  // busy check masks with 0xff.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  cache_.clear();  // statements first, then the handle
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    Error err = lastError();
    sqlite3_finalize(s);
    return err;
  }
  // SQL made only of whitespace or comments prepares without error but yields no statement;
  // reporting it as an error means callers never receive an empty Statement.
  if (s == nullptr) return Error::New("empty statement");
  return Statement(s);
}

Result<Statement*> Connection::cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK || s == nullptr) {
    Error err = rc != SQLITE_OK ? lastError() : Error::New("empty statement");
    sqlite3_finalize(s);
    return err;
  }
  // std::map nodes never move, so pointers handed out earlier stay valid after later insertions.
  auto [it, _] = cache_.emplace(sql, Statement(s));
  return &it->second;
}

Error Connection::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (st.err) return st.err;
  Error err;
  while (st.value.step(&err)) {
  }
  return err;
}

Result<std::optional<std::string>> Connection::queryText(std::string_view sql) {
  auto st = prepare(sql);
  if (st.err) return st.err;
  Error err;
  std::optional<std::string> out;
  if (st.value.step(&err) && !st.value.isNull(0)) out = st.value.getText(0);
  if (err) return err;
  return out;
}

Error Connection::lastError() const { return Error::New(sqlite3_errmsg(db_)); }

Transaction::~Transaction() { rollback(); }

Error Transaction::begin() {
  Error err = c_.exec(kBegin);
  // open_ is set only when BEGIN succeeded, so the destructor after a failed begin() issues no
  // ROLLBACK.
  open_ = !err;
  return err;
}

Error Transaction::commit() {
  Error err = c_.exec(kCommit);
  if (!err) {
    open_ = false;
  } else if (!c_.inTransaction()) {
    open_ = false;  // SQLite already rolled back
  }
  return err;
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // ROLLBACK is sent only while SQLite still reports an open transaction, and its error is dropped
  // because this also runs from the destructor.
  if (c_.inTransaction()) c_.exec("ROLLBACK");
}

}  // namespace runbolt::store::sqlite
