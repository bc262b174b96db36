#pragma once
// GET /raw/:id: the script text as a download, ready to pipe into its interpreter.
#include "router/context.hpp"
#include "service/script.hpp"

namespace runbolt::handler {

router::Handler GetRawScript(service::ScriptService& svc);

}  // namespace runbolt::handler
