#pragma once
// The JSON endpoints over the script service: create, detail and delete.
#include "router/context.hpp"
#include "service/script.hpp"

namespace runbolt::handler {

// POST /api/scripts. The service must outlive the handler.
router::Handler CreateScript(service::ScriptService& svc);
// GET /api/scripts/:id
router::Handler GetScript(service::ScriptService& svc);
// DELETE /api/scripts/:id?token=...
router::Handler DeleteScript(service::ScriptService& svc);

}  // namespace runbolt::handler
