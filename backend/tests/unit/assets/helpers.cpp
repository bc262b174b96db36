/*
 * Runs requests through the static routes the way the server does. MakeRouter builds a router with
 * a middleware that passes everything on, three stub routes and the static routes over the given
 * files. Do fills a Request from the method, target and headers, serves it and copies the status,
 * headers and body into an Answer, keeping the address of the body's bytes. FixtureFile looks up a
 * built-in file by its path below dist/.
 */
#include "helpers.hpp"

#include <strings.h>

#include <stdexcept>
#include <utility>

#include "assets/static.hpp"

namespace runbolt::assets::testing_ {

std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& h : headers) {
    // Header names match without case, and the first header with the name wins.
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return h.value;
  }
  return std::nullopt;
}

router::Router MakeRouter(std::span<const File> files) {
  router::Router r;
  r.use([](router::Context& ctx) { ctx.next(); });
  auto api = r.group("/api", {});
  api.handle("GET", "/scripts/:id", {[](router::Context& ctx) { ctx.text(200, "script"); }});
  r.handle("GET", "/raw/:id", {[](router::Context& ctx) { ctx.text(200, "raw"); }});
  r.handle("GET", "/health", {[](router::Context& ctx) {
             ctx.json(200, {{"status", std::string("ok")}});
           }});
  serveStaticOrSPA(r, files);
  return r;
}

Answer Do(const router::Router& r, std::string method, std::string target,
          std::vector<router::Header> headers) {
  router::Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  // The path is the target up to the first '?'. Without one it is the whole target and the query
  // stays unset.
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    req.has_query = true;
    req.raw_query = target.substr(q + 1);
  }
  req.host = "localhost:8080";
  req.headers = std::move(headers);
  req.peer = "127.0.0.1:50000";
  router::Context ctx(std::move(req));
  r.serve(ctx);
  const auto& res = ctx.response();
  return Answer{res.status, res.headers, std::string(res.body), res.body.data()};
}

std::string_view FixtureFile(std::string_view path) {
  for (const File& f : FixtureFiles()) {
    // Fixture paths all start with "dist/", which is stripped before comparing. A path that
    // matches nothing throws, so a mistyped name fails the test at once.
    if (f.path.substr(0, 5) == "dist/" && f.path.substr(5) == path) return f.data;
  }
  throw std::runtime_error("no fixture file " + std::string(path));
}

}  // namespace runbolt::assets::testing_
