/*
 * Builds the script routes (create, get and delete under /api/scripts, plus /raw/:id) on a router.
 * They run over a ScriptService backed by a FakeDB and a clock the test sets through now. call
 * turns a method and target into a Request, runs it through the router and copies status, body and
 * headers into an Answer. Tests change now or db between calls to move time or inject store
 * failures.
 */
#pragma once
// Drives the script handlers through a router over the real service and an in-memory store.
#include <strings.h>

#include <optional>
#include <string>
#include <string_view>

#include "../service/fake_db.hpp"
#include "handler/raw.hpp"
#include "handler/script.hpp"
#include "router/router.hpp"

namespace runbolt::testing {

struct Answer {
  int status = 0;
  std::string body;
  std::vector<router::Header> headers;
  // Matches the name case-insensitively and returns the first matching value, or nullopt when none
  // matches.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
    }
    return std::nullopt;
  }
};

class Server {
 public:
  static constexpr model::Time kT0{1'717'000'000'250'000'000};

  // The clock lambda reads now on every call, so later assignments move the service's time. now
  // and db are declared before svc, so both exist when svc is built.
  explicit Server(idgen::RandomSource* random = nullptr)
      : svc(
            db, [this] { return now; }, random) {
    router::Group api = r.group("/api", {});
    api.handle("POST", "/scripts", {handler::CreateScript(svc)});
    api.handle("GET", "/scripts/:id", {handler::GetScript(svc)});
    api.handle("DELETE", "/scripts/:id", {handler::DeleteScript(svc)});
    r.handle("GET", "/raw/:id", {handler::GetRawScript(svc)});
  }

  // target is "path" or "path?query"; the path is taken as already decoded.
  Answer call(std::string method, std::string_view target, std::string body = "",
              std::string host = "localhost:8080") {
    router::Request req;
    req.method = std::move(method);
    req.target = std::string(target);
    // Splits at the first "?"; has_query becomes true even when nothing follows it.
    std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      req.has_query = true;
      req.raw_query = std::string(target.substr(q + 1));
    }
    req.host = host;
    // A Host header is sent only when host is non-empty, so passing "" sends none.
    if (!host.empty()) req.headers.push_back({"Host", host});
    req.body = std::move(body);
    req.peer = "127.0.0.1:40000";
    router::Context ctx(std::move(req));
    r.serve(ctx);
    const router::Response& res = ctx.response();
    return Answer{res.status, std::string(res.body), res.headers};
  }

  model::Time now = kT0;
  FakeDB db;
  service::ScriptService svc;
  router::Router r;
};

}  // namespace runbolt::testing
