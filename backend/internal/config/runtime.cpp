/*
 * Builds RuntimeMap once during static initialisation from the constant Runtimes array; lookups
 * are then exact hash finds.
 */
#include "config/runtime.hpp"

namespace runbolt::config {
namespace {

std::unordered_map<std::string_view, RuntimeConfig> buildRuntimeMap() {
  std::unordered_map<std::string_view, RuntimeConfig> m;
  m.reserve(Runtimes.size());
  // Runtimes is constant-initialised, so it is filled before this runs. The keys view string
  // literals, and a repeated Name would keep the later entry.
  for (const RuntimeConfig& rt : Runtimes) m[rt.Name] = rt;
  return m;
}

}  // namespace

const std::unordered_map<std::string_view, RuntimeConfig> RuntimeMap = buildRuntimeMap();

std::pair<RuntimeConfig, bool> GetRuntime(std::string_view name) {
  auto it = RuntimeMap.find(name);
  if (it == RuntimeMap.end()) return {RuntimeConfig{}, false};
  return {it->second, true};
}

bool IsValidRuntime(std::string_view name) { return RuntimeMap.contains(name); }

}  // namespace runbolt::config
