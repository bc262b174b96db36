#include "handler/raw.hpp"

#include <string>
#include <string_view>

#include "config/runtime.hpp"
#include "handler/busy.hpp"
#include "store/store.hpp"

namespace runbolt::handler {

router::Handler GetRawScript(service::ScriptService& svc) {
  return [&svc](router::Context& ctx) {
    Result<model::Script> found = svc.GetByID(ctx.param("id"));
    if (found.err == service::ErrNotFound) {
      ctx.text(404, "script not found or expired\n");
      return;
    }
    if (found.err == store::ErrBusy) {
      ctx.setHeader("Retry-After", kRetryAfterSeconds);
      ctx.text(503, "service unavailable\n");
      return;
    }
    if (found.err) {
      ctx.text(500, "internal error\n");
      return;
    }
    // A runtime the catalogue does not hold (a row from a build with another catalogue) is
    // served as plain text under the shell extension.
    const config::RuntimeConfig rt = config::GetRuntime(found.value.Runtime).first;
    std::string_view mime = rt.MIMEType.empty() ? "text/plain" : rt.MIMEType;
    std::string_view ext = rt.MIMEType.empty() ? ".sh" : rt.Extension;
    ctx.setHeader("Content-Type", std::string(mime) + "; charset=utf-8");
    ctx.setHeader("Content-Disposition", "attachment; filename=\"script" + std::string(ext) + "\"");
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    ctx.write(200, std::move(found.value.Content));
  };
}

}  // namespace runbolt::handler
