/*
 * Registers routes and dispatches requests. handle copies the current global chain in front of a
 * route's handlers at registration time, so use must come before the routes it should cover. A
 * group adds its prefix and middleware, then passes through the router's handle. serve looks up
 * the method's routes in registration order, and the first match wins. Failing that, a path with a
 * trailing slash whose trimmed form matches is redirected. Otherwise no_route_chain_, which use
 * and noRoute keep rebuilt, runs with the status preset to 404.
 */
#include "router/router.hpp"

#include "router/htmlpolicy.hpp"
#include "router/query.hpp"

namespace runbolt::router {
namespace {

// Escapes the redirect address for the HTML body, including both quote characters, since it sits
// inside an href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Group::handle(const std::string& method, const std::string& pattern, HandlersChain handlers) {
  // Because Router::handle then prepends the global chain, the final order is global handlers,
  // group middleware, then route handlers.
  HandlersChain chain = middleware_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  router_->handle(method, prefix_ + pattern, std::move(chain));
}

// "/s/:id" gives {"s", ":id"}, "/" gives {}, and "/s/" gives {"s"}: the final slash adds no
// segment.
std::vector<std::string> Router::split(const std::string& pattern) {
  std::vector<std::string> out;
  std::size_t i = 1;  // patterns start with "/"
  while (i < pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string::npos) j = pattern.size();
    out.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void Router::handle(const std::string& method, const std::string& pattern, HandlersChain handlers) {
  HandlersChain chain = global_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  routes_[method].push_back(Route{split(pattern), std::move(chain)});
}

// The path must have exactly as many segments as the route. Each segment must equal a literal, or
// be non-empty for a ":name" parameter. With route {"s", ":id"}, "/s/ab12" matches with id =
// "ab12"; "/s/ab12/" fails at the last segment; "/s" fails at the check below.
bool Router::match(const Route& r, const std::string& path,
                   std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return false;
  if (r.segments.empty()) return path == "/";
  std::size_t pos = 1;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t k = 0; k < r.segments.size(); ++k) {
    if (pos > path.size()) return false;
    std::size_t end = path.find('/', pos);
    bool last = k + 1 == r.segments.size();
    if (end == std::string::npos) {
      end = path.size();
    } else if (last) {
      return false;  // the path goes on
    }
    std::string_view seg(path.data() + pos, end - pos);
    const std::string& want = r.segments[k];
    if (!want.empty() && want.front() == ':') {
      if (seg.empty()) return false;
      found.emplace_back(want.substr(1), std::string(seg));
    } else if (seg != want) {
      return false;
    }
    if (!last && end == path.size()) return false;
    pos = end + 1;
  }
  // params is written only on a match, so failed attempts leave the caller's vector as it was.
  if (params) *params = std::move(found);
  return true;
}

void Router::serve(Context& ctx) const {
  const std::string& method = ctx.method();
  const std::string& path = ctx.path();
  if (auto it = routes_.find(method); it != routes_.end()) {
    std::vector<std::pair<std::string, std::string>> params;
    for (const Route& r : it->second) {
      if (match(r, path, &params)) {
        ctx.setParams(std::move(params));
        ctx.run(r.chain);
        // A chain that wrote nothing still gets its header sent with whatever status it set.
        if (!ctx.written()) ctx.writeHeaderNow();
        return;
      }
    }
    // Only for a method that has routes: "/s/ab12/" is redirected when "/s/ab12" would match. A
    // bare "/" and CONNECT requests are never redirected.
    if (method != "CONNECT" && path != "/" && path.size() > 1 && path.back() == '/') {
      std::string trimmed = path.substr(0, path.size() - 1);
      for (const Route& r : it->second) {
        if (match(r, trimmed, nullptr)) {
          redirectTrailingSlash(ctx);
          return;
        }
      }
    }
  }

  // No route: the global chain, then the no-route handler.
  ctx.status(404);
  ctx.run(no_route_chain_);
  if (ctx.written()) return;
  if (ctx.status() == 404) {
    ctx.setHeader("Content-Type", "text/plain");
    ctx.write(404, "404 page not found");
  } else {
    ctx.writeHeaderNow();
  }
}

void Router::rebuildNoRouteChain() {
  no_route_chain_ = global_;
  if (no_route_) no_route_chain_.push_back(no_route_);
}

void Router::redirectTrailingSlash(Context& ctx) const {
  const Request& req = ctx.request();
  std::string p = req.path;
  // When the header is absent, CleanPath("") gives "." and no prefix is added. Otherwise the
  // prefix keeps only letters, digits, '/' and '-', with repeated slashes squeezed.
  std::string prefix = CleanPath(std::string(ctx.header("X-Forwarded-Prefix")));
  if (prefix != ".") {
    std::string safe;
    for (char c : prefix) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
      if (!ok) continue;
      if (c == '/' && !safe.empty() && safe.back() == '/') continue;
      safe.push_back(c);
    }
    p = safe + "/" + p;
  }
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // The new path is absolute; a prefix without a leading "/" is made absolute too.
  std::string location = EscapePath(p);
  // A prefix without a leading slash, such as "api", gives "api//s/x", which becomes "/api//s/x"
  // here and "/api/s/x" after cleaning.
  if (location.empty() || location.front() != '/') location.insert(location.begin(), '/');
  location = CleanPath(location);  // the final "/" was removed above, so nothing to keep
  // The query is passed on exactly as received, without decoding.
  if (req.has_query) location += "?" + req.raw_query;

  // GET answers 301 with a small HTML link and the policy headers. Other methods answer 307 with
  // no body, so the client repeats the same method and body.
  int code = req.method == "GET" ? 301 : 307;
  ctx.setHeader("Location", location);
  if (req.method == "GET") {
    ctx.setHeader("Content-Type", "text/html; charset=utf-8");
    SetHTMLPolicy(ctx);
    ctx.write(code, "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  } else {
    ctx.status(code);
    ctx.writeHeaderNow();
  }
}

}  // namespace runbolt::router
