// Built into rb_assets and rb_assets_none, next to the tree each of them carries.
#include "assets/fs.hpp"
#include "assets/static.hpp"

namespace runbolt::assets {

void serveStaticOrSPA(router::Router& router) { serveStaticOrSPA(router, EmbeddedFiles()); }

}  // namespace runbolt::assets
