// Runbolt: turns a pasted script into a one-line run command.
//
// With arguments the executable runs one operator command (commands.hpp) and exits. Without,
// it serves. Start sequence: open and migrate the database, make the service, start the expiry
// sweeper, build the router, add the front end, then listen. Configuration comes from the
// environment only (PORT, DB_PATH, TRUSTED_PROXIES, and the connection settings
// READ_HEADER_TIMEOUT, READ_BODY_TIMEOUT, WRITE_TIMEOUT, IDLE_TIMEOUT and MAX_CONNS_PER_CLIENT).
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assets/static.hpp"
#include "commands.hpp"
#include "handler/raw.hpp"
#include "handler/script.hpp"
#include "httpd/server.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "middleware/clientaddr.hpp"
#include "middleware/logger.hpp"
#include "middleware/origin.hpp"
#include "middleware/ratelimit.hpp"
#include "middleware/recovery.hpp"
#include "router/router.hpp"
#include "service/script.hpp"
#include "store/cache.hpp"
#include "store/store.hpp"

namespace runbolt {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string getPort() {
  std::string p = env("PORT");
  return p.empty() ? "8080" : p;
}

std::unique_ptr<store::DB> initDB() {
  const std::string path = cmd::DBPath(std::getenv);
  auto [db, err] = store::Open(path);
  if (err) log::Fatalf("failed to connect database: {}", err.text());
  return std::move(db);
}

void syncDB(store::DB& db) {
  if (Error err = store::Migrate(db)) log::Fatalf("failed to migrate database: {}", err.text());
}

// Idle connections cost a descriptor each: allow as many as the hard limit permits.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int signal_pipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &c, 1);
}

void subscribeSignals() {
  if (pipe(signal_pipe) != 0) log::Fatalf("pipe: {}", std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitForSignal() {
  char c;
  while (::read(signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace runbolt

int main(int argc, char** argv) {
  using namespace runbolt;
  if (argc > 1) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return cmd::Run(cmd::ParseArgs(args), std::getenv);
  }
  signal(SIGPIPE, SIG_IGN);
  // Blocks of 128 KiB and more (large header blocks and bodies) are mapped and unmapped on their
  // own. Left to itself the allocator raises that threshold after the first such free and keeps
  // the freed blocks in its per-thread arenas, so a burst of large requests would hold tens of
  // megabytes for the life of the process. Smaller blocks are kept for reuse up to 2 MiB of free
  // space per arena: below that, answers of a few KiB to many connections had their pages given
  // back and faulted in again every few requests.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
  subscribeSignals();
  raiseDescriptorLimit();

  // Everything created here lives until the process ends; nothing is closed explicitly.
  std::unique_ptr<store::DB> file = initDB();
  syncDB(*file);
  // Downloads of the same script are answered from memory (up to 8 MiB of scripts).
  store::DB* db = store::NewCachedDB(std::move(file), 8 << 20).release();
  auto* svc = new service::ScriptService(service::NewScriptService(*db));
  std::thread([svc] { service::cleanupLoop(*svc); }).detach();

  auto* r = new router::Router();
  r->use(middleware::Recovery());
  r->use(middleware::Logger());
  if (Error err = middleware::LoadTrustedProxies(std::getenv)) log::Fatal(err.text());
  httpd::Options opts;
  if (Error err = httpd::OptionsFromEnv(std::getenv, &opts)) log::Fatal(err.text());
  // A trusted proxy carries many clients: its connections are not capped per client.
  if (!middleware::trustedProxies().ranges.empty()) {
    opts.uncapped_peer = [](std::span<const std::uint8_t> addr) {
      middleware::IPAddr ip;
      ip.len = static_cast<std::uint8_t>(addr.size());
      std::memcpy(ip.bytes.data(), addr.data(), std::min(addr.size(), ip.bytes.size()));
      return middleware::trustedProxies().contains(ip);
    };
  }
  auto api = r->group(
      "/api", {middleware::SameOrigin(), middleware::RateLimit(middleware::generalLimiter())});
  api.handle("POST", "/scripts",
             {middleware::RateLimit(middleware::createLimiter()), handler::CreateScript(*svc)});
  api.handle("GET", "/scripts/:id", {handler::GetScript(*svc)});
  api.handle("DELETE", "/scripts/:id", {handler::DeleteScript(*svc)});
  r->handle("GET", "/raw/:id", {handler::GetRawScript(*svc)});
  // The health answer never changes: encoded once.
  static const std::string health = json::Encode({{"status", "ok"}});
  r->handle("GET", "/health", {[](router::Context& c) {
              c.setHeader("Content-Type", "application/json; charset=utf-8");
              c.writeStatic(200, health);
            }});
  assets::serveStaticOrSPA(*r);

  std::string port = getPort();
  log::Printf("Listening on :{}", port);
  std::thread([port, r, opts] {
    Error err = httpd::ListenAndServe(port, *r, opts);
    log::Fatalf("server error: {}", err.text());
  }).detach();

  waitForSignal();
  log::Print("Shutting down...");
  std::_Exit(0);
}
