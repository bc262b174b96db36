#pragma once
// The front end's routes: "GET /" and the no-route handler that serves the embedded files and
// falls back to the index page for client-side routes.
#include <memory>
#include <span>

#include "assets/fs.hpp"
#include "router/context.hpp"
#include "router/router.hpp"

namespace runbolt::assets {

// The folder of the embedded tree that is served at "/".
inline constexpr std::string_view kStaticRoot = "dist";

// Delivers the index page of root: its content answer, or a plain 404 when the tree holds none.
void ServeIndex(router::Context& ctx, const Tree& root);

// The handler of GET /.
router::Handler IndexHandler(std::shared_ptr<const Tree> root);

// The no-route handler: a JSON 404 under /api and /raw, the named file or folder, else the
// index page.
router::Handler NoRouteHandler(std::shared_ptr<const Tree> root);

// Opens the static root of `files`, installs the no-route handler and registers GET /. When the
// root is missing it logs so, registers nothing and the server runs API-only.
void serveStaticOrSPA(router::Router& router, std::span<const File> files);

// The same over the tree built into this executable.
void serveStaticOrSPA(router::Router& router);

}  // namespace runbolt::assets
