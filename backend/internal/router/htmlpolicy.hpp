#pragma once
// The browser policy headers that every HTML answer carries, whichever handler builds it (the
// front end's pages, the router's redirect page). Constants and one pure setter: any thread.
#include <string_view>

#include "router/context.hpp"

namespace runbolt::router {

// Scripts, styles, fonts and API calls from this origin only; images also as data: URLs (the
// index page's icon is an inline SVG); no plugins, no <base>, forms post here only, and no
// other site may frame the pages.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Links out of the pages leak neither the script id nor a delete page's address.
inline constexpr std::string_view kReferrerPolicy = "no-referrer";

// Adds both headers to the answer of ctx.
inline void SetHTMLPolicy(Context& ctx) {
  ctx.setHeader("Content-Security-Policy", kContentSecurityPolicy);
  ctx.setHeader("Referrer-Policy", kReferrerPolicy);
}

}  // namespace runbolt::router
