/*
 * Builds the front end's routes over one embedded tree that is opened once at start-up.
 * serveStaticOrSPA hands a shared pointer to the tree to both the GET / handler and the no-route
 * handler. The no-route handler maps the request path onto a tree entry and then redirects (for
 * index.html paths and folders) or passes the file's bytes to ServeContent. Any path with no entry
 * ends in ServeIndex.
 */
#include "assets/static.hpp"

#include <string>
#include <utility>

#include "assets/content.hpp"
#include "log/log.hpp"

namespace runbolt::assets {
namespace {

constexpr std::string_view kIndex = "index.html";

// A 301 to `location`, with the request's query kept; no body.
void redirect(router::Context& ctx, std::string location) {
  const std::string& query = ctx.request().raw_query;
  if (!query.empty()) location += "?" + query;
  ctx.setHeader("Location", location);
  ctx.status(301);
  ctx.writeHeaderNow();
}

void serveEntry(router::Context& ctx, std::string_view name, const Entry& e) {
  std::string_view path = ctx.path();
  // The Location "./" is relative, so the browser resolves it to the containing folder:
  // "/app/index.html" goes to "/app/".
  if (path.ends_with("/index.html")) {
    redirect(ctx, "./");
    return;
  }
  if (e.dir) {
    // "/assets" becomes "assets/": the slash-terminated path then gets the index page.
    redirect(ctx, std::string(path.substr(path.rfind('/') + 1)) + "/");
    return;
  }
  ServeContent(ctx, name, e.data);
}

}  // namespace

void ServeIndex(router::Context& ctx, const Tree& root) {
  const Entry* index = root.find(kIndex);
  if (index == nullptr || index->dir) {
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    ctx.text(404, "404 page not found\n");
    return;
  }
  ServeContent(ctx, kIndex, index->data);
}

router::Handler IndexHandler(std::shared_ptr<const Tree> root) {
  return [root = std::move(root)](router::Context& ctx) { ServeIndex(ctx, *root); };
}

router::Handler NoRouteHandler(std::shared_ptr<const Tree> root) {
  return [root = std::move(root)](router::Context& ctx) {
    std::string_view path = ctx.path();
    std::string_view head = path.substr(0, 4);
    // Only the first four bytes are compared, so any path beginning with "/api" or "/raw" gets the
    // JSON 404.
    if (head == "/api" || head == "/raw") {
      ctx.json(404, json::ErrorBody("not found"));
      return;
    }
    if (path.starts_with("/")) {
      std::string_view name = path.substr(1);
      if (const Entry* e = root->find(name); e != nullptr) {
        serveEntry(ctx, name, *e);
        return;
      }
    }
    // An unknown path gets the index page, so client-side routes load the app.
    ServeIndex(ctx, *root);
  };
}

void serveStaticOrSPA(router::Router& router, std::span<const File> files) {
  Result<Tree> opened = Tree::Open(files, kStaticRoot);
  if (opened.err) {
    log::Printf("no embedded static files, API-only mode: {}", opened.err.text());
    return;
  }
  // Both handlers share ownership of the tree, which lives as long as either handler is kept.
  auto root = std::make_shared<const Tree>(std::move(opened.value));
  router.noRoute(NoRouteHandler(root));
  router.handle("GET", "/", {IndexHandler(root)});
}

}  // namespace runbolt::assets
