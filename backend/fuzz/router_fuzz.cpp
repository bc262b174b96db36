// Fuzzes routing: a fixed router (static and parameter routes, a group with its own middleware,
// a no-route handler) serves a fuzzed request. Input lines: method, decoded path,
// X-Forwarded-Prefix (sent when not empty), and the query ("?..." when present).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "router/context.hpp"
#include "router/query.hpp"
#include "router/router.hpp"

namespace runbolt::fuzz {
namespace {

// One registered route and the status its handler answers with; build registers kRoutes and
// firstFit predicts the winner from the same array, so a row added there changes both sides.
struct Route {
  std::string_view method, pattern;
  int status;
};

// In registration order; the first route that fits a path takes it.
constexpr Route kRoutes[] = {
    {"GET", "/", 200},
    {"GET", "/health", 200},
    {"GET", "/raw/:id", 200},
    {"POST", "/api/scripts", 201},
    {"GET", "/api/scripts/:id", 200},
    {"DELETE", "/api/scripts/:id", 204},
    {"GET", "/api/scripts/new", 200},  // never reached: "/api/scripts/:id" comes first
    {"GET", "/a/:x/b/:y", 200},
    {"PUT", "/a/:x/b/:y", 200},
};

// Splits a path after its leading slash: "/" gives no segments and "/a/" gives {"a", ""}, so a
// trailing slash adds an empty segment that no literal or parameter accepts.
std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  if (p == "/") return out;
  p.remove_prefix(1);
  for (;;) {
    const auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// Whether path fits pattern: same number of segments, literal ones equal, parameters not empty.
bool fits(std::string_view pattern, std::string_view path) {
  // Besides rejecting unrooted paths, this keeps segments from dropping a first character that is
  // not a slash.
  if (path.empty() || path.front() != '/') return false;
  const auto want = segments(pattern), have = segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // For "/raw/:id" against "/raw/", want is {"raw", ":id"} and have is {"raw", ""}: the
    // parameter is empty, so the path does not fit; literals compare byte for byte, case included.
    if (want[i].starts_with(':') ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

// Null when no route fits; a GET of "/api/scripts/new" yields the "/api/scripts/:id" row.
const Route* firstFit(std::string_view method, std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.method == method && fits(r.pattern, path)) return &r;
  }
  return nullptr;
}

// What the handlers saw.
struct Seen {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  // Counts of runs of the global middleware, the "/api" group middleware and the no-route handler.
  int global = 0, group = 0, noRoute = 0;
};
// Shared by every handler and run; serveOne resets it before each request.
Seen seen;

router::Handler routeHandler(const Route& r) {
  // r points into kRoutes, which lasts the whole run, so the pointer stored in seen can be
  // compared with firstFit's result.
  return [&r](router::Context& ctx) {
    FUZZ_CHECK(seen.route == nullptr);
    seen.route = &r;
    // Parameters are kept in id, x, y order, which is also their order in every pattern, so the
    // rebuild in serveOne can take them one by one.
    for (std::string_view name : {"id", "x", "y"}) {
      if (!ctx.param(name).empty()) seen.params.emplace_back(name, ctx.param(name));
    }
    if (r.status == 204) {
      ctx.status(204);
    } else {
      ctx.text(r.status, r.pattern);
    }
  };
}

router::Router* build() {
  auto* r = new router::Router();
  r->use([](router::Context& ctx) {
    ++seen.global;
    ctx.next();
  });
  // Aborting with 429 stops the chain before the route handler, which serveOne expects for a ":id"
  // path ending in "/limited".
  router::Group api = r->group("/api", {[](router::Context& ctx) {
                                 ++seen.group;
                                 if (ctx.param("id") == "limited") {
                                   ctx.abortWithJSON(429, {{"error", "rate limit exceeded"}});
                                 }
                               }});
  for (const Route& route : kRoutes) {
    if (route.pattern.starts_with("/api/")) {
      // Routes under "/api/" go through the group with the prefix cut: "/api/scripts/:id" is
      // registered as "/scripts/:id".
      api.handle(std::string(route.method), std::string(route.pattern.substr(4)),
                 {routeHandler(route)});
    } else {
      r->handle(std::string(route.method), std::string(route.pattern), {routeHandler(route)});
    }
  }
  r->noRoute([](router::Context& ctx) {
    ++seen.noRoute;
    // Paths outside "/app/" are left unanswered here, and serveOne then expects 404 with "404 page
    // not found".
    if (ctx.path().starts_with("/app/")) ctx.text(200, "index");
  });
  return r;
}

bool safeLocationChar(char c) {
  // '%' is accepted only because the decoded target is checked separately through Unescape.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@%").find(c) != std::string_view::npos;
}

void checkRedirect(const router::Context& ctx, std::string_view prefix, bool hasQuery,
                   std::string_view query) {
  const std::string& method = ctx.method();
  const std::string& path = ctx.path();
  // GET is answered with 301 and every other method with 307.
  FUZZ_CHECK(ctx.response().status == (method == "GET" ? 301 : 307));
  FUZZ_CHECK(method != "CONNECT" && path.size() > 1 && path.back() == '/');
  const std::string_view trimmed = std::string_view(path).substr(0, path.size() - 1);
  // A redirect is expected only when the path minus its trailing slash would route for the same
  // method.
  FUZZ_CHECK(firstFit(method, trimmed) != nullptr);

  const auto location = ctx.responseHeader("Location");
  FUZZ_CHECK(location.has_value());
  std::string_view target = *location;
  // The raw query follows a '?' unchanged, so it is cut off before the path checks.
  if (hasQuery) {
    const std::string tail = "?" + std::string(query);
    FUZZ_CHECK(target.ends_with(tail));
    target.remove_suffix(tail.size());
  }
  // A local absolute path that no client can read as another host.
  FUZZ_CHECK(target.starts_with("/") && !target.starts_with("//"));
  for (char c : target) FUZZ_CHECK(safeLocationChar(c));
  const auto decoded = router::Unescape(target, false);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(router::CleanPath(*decoded) == *decoded);
  // With a forwarded prefix the target carries it too, so only the unprefixed case is compared
  // with the cleaned path.
  if (prefix.empty()) FUZZ_CHECK(*decoded == router::CleanPath(trimmed));
  if (method == "GET") {
    FUZZ_CHECK(ctx.response().body.starts_with("<a href=\""));
  } else {
    FUZZ_CHECK(ctx.response().body.empty());
  }
}

void serveOne(const router::Router& r, std::string_view in) {
  std::string_view f[4];
  // f[3] keeps its leading '?', which substr(1) below drops to give the raw query.
  splitFields(in, f);
  router::Request req;
  req.method = std::string(f[0]);
  req.path = std::string(f[1]);
  req.target = req.path;
  if (!f[2].empty()) req.headers.push_back({"X-Forwarded-Prefix", std::string(f[2])});
  const bool hasQuery = !f[3].empty();
  const std::string_view query = hasQuery ? f[3].substr(1) : std::string_view();
  if (hasQuery) {
    req.has_query = true;
    req.raw_query = std::string(query);
  }
  router::Context ctx(std::move(req));
  seen = Seen{};
  r.serve(ctx);

  const router::Response& res = ctx.response();
  FUZZ_CHECK(res.written);
  FUZZ_CHECK(seen.global <= 1);
  // The router's choice is judged against the model on the context's method and path.
  const Route* want = firstFit(ctx.method(), ctx.path());
  if (want != nullptr) {
    // The route's chain ran: the global middleware, the group's for "/api", then the handler.
    FUZZ_CHECK(seen.global == 1 && seen.noRoute == 0);
    const bool api = want->pattern.starts_with("/api/");
    FUZZ_CHECK(seen.group == (api ? 1 : 0));
    // The group middleware aborted, so no handler ran and no parameters need rebuilding.
    if (api && want->pattern.ends_with("/:id") && ctx.path().ends_with("/limited")) {
      FUZZ_CHECK(seen.route == nullptr && res.status == 429);
      return;
    }
    FUZZ_CHECK(seen.route == want);
    FUZZ_CHECK(res.status == want->status);
    // Putting the parameters back into the pattern gives the path.
    std::string rebuilt;
    std::size_t next = 0;
    // For "/a/:x/b/:y" with x "1" and y "2", this gives "/a/1/b/2", which must equal the path.
    for (std::string_view seg : segments(want->pattern)) {
      rebuilt.push_back('/');
      if (seg.starts_with(':')) {
        FUZZ_CHECK(next < seen.params.size() && seen.params[next].first == seg.substr(1));
        const std::string& value = seen.params[next++].second;
        FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
        rebuilt += value;
      } else {
        rebuilt += seg;
      }
    }
    // The pattern "/" has no segments, so nothing was appended.
    if (rebuilt.empty()) rebuilt = "/";
    FUZZ_CHECK(next == seen.params.size() && rebuilt == ctx.path());
    return;
  }

  FUZZ_CHECK(seen.route == nullptr && seen.group == 0);
  if (res.status == 301 || res.status == 307) {
    // A redirect is sent before any middleware runs, so no counter moved.
    FUZZ_CHECK(seen.global == 0 && seen.noRoute == 0);  // redirects run no chain
    checkRedirect(ctx, f[2], hasQuery, query);
    return;
  }
  // Not routed, not redirected: the no-route chain answers.
  FUZZ_CHECK(seen.global == 1 && seen.noRoute == 1);
  const std::string& path = ctx.path();
  // A trailing-slash path that reached no-route must not have had a routable trimmed form, or it
  // would have been redirected.
  if (path.size() > 1 && path.back() == '/' && ctx.method() != "CONNECT") {
    FUZZ_CHECK(firstFit(ctx.method(), std::string_view(path).substr(0, path.size() - 1)) ==
               nullptr);
  }
  if (path.starts_with("/app/")) {
    FUZZ_CHECK(res.status == 200 && res.body == "index");
  } else {
    FUZZ_CHECK(res.status == 404 && res.body == "404 page not found");
  }
}

}  // namespace
}  // namespace runbolt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runbolt::fuzz;
  // Built once on the first input and reused for every later one.
  static const runbolt::router::Router* router = build();
  serveOne(*router, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
