/*
 * Runs a parsed Invocation and turns its outcome into an exit status. A usage error goes to
 * standard error with the usage text and gives 2. help and version print without touching the
 * database. Every other command first opens the existing file at DB_PATH through the admin store
 * and does its one job on that connection. sweep instead releases it and reopens the file through
 * store::Open, so that it purges by the same service call the server uses. Commands that print to
 * standard output pass their status through flushed, which turns a lost write into 1.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "service/script.hpp"
#include "store/admin.hpp"
#include "store/store.hpp"
#include "version.hpp"

namespace runbolt::cmd {
namespace {

namespace admin = store::admin;
namespace sqlite = store::sqlite;

constexpr std::string_view kUsage = R"(Usage:
  runbolt                      serve (configured by the environment below)
  runbolt delete ID [ID...]    remove scripts whatever their token; prints each id removed
  runbolt list [--limit N]     live scripts, newest first, at most N (default 100), one per line:
                               id, runtime, created_at, expires_at, content bytes (tab-separated)
  runbolt show ID              print a live script's content as stored
  runbolt backup FILE          copy the database into the new file FILE, also while serving
  runbolt sweep                remove expired scripts now; prints how many were removed
  runbolt --version            print the version
  runbolt --help               print this text

The commands work on the database at DB_PATH, while a server uses it too; they never create it.
Exit status: 0 done, 1 failed, 2 usage error.

Environment:
  PORT                  TCP port to serve on (default 8080)
  DB_PATH               SQLite database file (default runbolt.db)
  TRUSTED_PROXIES       comma-separated addresses and CIDR ranges of reverse proxies whose
                        X-Forwarded-For / X-Real-IP are believed (default none)
  READ_HEADER_TIMEOUT   seconds for a request's header block to arrive (default 60)
  READ_BODY_TIMEOUT     seconds a request body may stall (default 60)
  WRITE_TIMEOUT         seconds an answer may stall (default 60)
  IDLE_TIMEOUT          seconds a keep-alive connection waits for its next request (default 75)
  MAX_CONNS_PER_CLIENT  concurrent connections per client address (default 128)
)";

template <class... Args>
void complain(fmt::format_string<Args...> f, Args&&... args) {
  // Every complaint is one line on standard error, prefixed "runbolt: ".
  fmt::print(stderr, "runbolt: {}\n", fmt::format(f, std::forward<Args>(args)...));
}

// Everything printed must have reached standard output for the command to have succeeded
// (a full disk behind a redirection, a closed pipe).
int flushed(int status) {
  // ferror also catches a write that failed earlier inside fmt::print, which a later successful
  // fflush would not report.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    complain("cannot write to standard output");
    return 1;
  }
  return status;
}

int deleteScripts(sqlite::Connection& c, const std::vector<std::string>& ids) {
  // Keeps going after a failed id, so each id is tried; one failure makes the whole command return
  // 1. With "delete a a", a is printed once and the second a is reported as not found.
  int status = 0;
  for (const std::string& id : ids) {
    auto removed = admin::DeleteByID(c, id);
    if (removed.err) {
      complain("delete {}: {}", id, removed.err.text());
      status = 1;
    } else if (removed.value == 0) {
      complain("no script with id {}", id);
      status = 1;
    } else {
      fmt::print("{}\n", id);
    }
  }
  return status;
}

int listScripts(sqlite::Connection& c, std::int64_t limit, model::Time now) {
  Error err = admin::ListLive(c, now, limit, [](const admin::Listed& s) {
    // One tab-separated line per script, printed as each row arrives from ListLive.
    fmt::print("{}\t{}\t{}\t{}\t{}\n", s.id, s.runtime, s.created_at, s.expires_at, s.bytes);
  });
  if (err) {
    complain("list: {}", err.text());
    return 1;
  }
  return 0;
}

int showScript(sqlite::Connection& c, const std::string& id, model::Time now) {
  auto content = admin::LiveContent(c, id, now);
  // Not found covers both an absent id and an expired one, since the lookup is made against now;
  // it gets its own message apart from database errors.
  if (content.err == store::ErrRecordNotFound) {
    complain("no live script with id {}", id);
    return 1;
  }
  if (content.err) {
    complain("show {}: {}", id, content.err.text());
    return 1;
  }
  // Written as raw bytes with no newline added, so the output matches the stored content exactly;
  // a failed write is caught by flushed.
  std::fwrite(content.value.data(), 1, content.value.size(), stdout);
  return 0;
}

int backupTo(sqlite::Connection& c, const std::string& file) {
  if (Error err = admin::Backup(c, file)) {
    complain("backup: {}", err.text());
    return 1;
  }
  return 0;
}

// The server's own purge (the store's statement through the service), run once.
int sweep(const std::string& path, const model::Clock& clock) {
  store::Options opts;
  opts.createMissing = false;  // removed since it was found: report it, never make a new one
  auto db = store::Open(path, opts);
  if (db.err) {
    complain("sweep: {}", db.err.text());
    return 1;
  }
  service::ScriptService svc(*db.value, clock);
  auto removed = svc.CleanupExpired();
  if (removed.err) {
    complain("sweep: {}", removed.err.text());
    return 1;
  }
  fmt::print("{}\n", removed.value);
  return 0;
}

}  // namespace

std::string DBPath(const Getenv& getenv) {
  const char* v = getenv("DB_PATH");
  // An empty DB_PATH counts as unset.
  return v != nullptr && *v != '\0' ? v : "runbolt.db";
}

std::string Usage() { return std::string(kUsage); }

int Run(const Invocation& inv, const Getenv& getenv, const model::Clock& clock) {
  if (!inv.error.empty()) {
    complain("{}", inv.error);
    // A blank line separates the error from the usage text.
    fmt::print(stderr, "\n{}", kUsage);
    return 2;
  }
  switch (inv.command) {
    case Command::Help:
      fmt::print("{}", kUsage);
      return flushed(0);
    case Command::Version:
      fmt::print("runbolt {}\n", kVersion);
      return flushed(0);
    case Command::Serve:
      // main serves itself and does not pass Serve here; reaching this returns the usage-error
      // status.
      return 2;  // main serves; nothing to run here
    default:
      break;
  }
  const std::string path = DBPath(getenv);
  // Opened first by every command, so that a missing file is reported and never created.
  auto conn = admin::OpenExisting(path);
  if (conn.err) {
    complain("{}", conn.err.text());
    return 1;
  }
  switch (inv.command) {
    case Command::Delete:
      return flushed(deleteScripts(*conn.value, inv.ids));
    case Command::List:
      return flushed(listScripts(*conn.value, inv.limit, clock()));
    case Command::Show:
      // ParseArgs leaves exactly one id in ids for show.
      return flushed(showScript(*conn.value, inv.ids.front(), clock()));
    case Command::Backup:
      // Not passed through flushed: backup prints nothing to standard output.
      return backupTo(*conn.value, inv.file);
    case Command::Sweep:
      // The admin connection only proved the file exists; it is released before sweep opens the
      // file again through the store.
      conn.value.reset();
      return flushed(sweep(path, clock));
    default:
      return 2;
  }
}

}  // namespace runbolt::cmd
