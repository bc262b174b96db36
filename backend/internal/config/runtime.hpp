#pragma once
// The runtime catalogue: the interpreters a script can name, with the file extension and media
// type under which the raw endpoint serves a script of that runtime.
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace runbolt::config {

struct RuntimeConfig {
  std::string_view Name;       // as clients send it and as the run command pipes into it
  std::string_view Extension;  // with its leading dot
  std::string_view MIMEType;   // without parameters
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// The catalogue in the order in which it is listed everywhere (error texts, the front end).
// Constant-initialised, so it is usable from any static initialiser.
inline constexpr std::array<RuntimeConfig, 8> Runtimes{{
    {"bash", ".sh", "text/x-shellscript"},
    {"zsh", ".zsh", "text/x-shellscript"},
    {"sh", ".sh", "text/x-shellscript"},
    {"fish", ".fish", "text/x-shellscript"},
    {"python3", ".py", "text/x-python"},
    {"node", ".js", "text/javascript"},
    {"ruby", ".rb", "text/x-ruby"},
    {"php", ".php", "text/x-php"},
}};

// The catalogue keyed by Name; built before main and read-only afterwards.
extern const std::unordered_map<std::string_view, RuntimeConfig> RuntimeMap;

// The entry whose Name equals name byte for byte, with true; otherwise an entry with three
// empty fields, with false.
std::pair<RuntimeConfig, bool> GetRuntime(std::string_view name);

// True exactly when the catalogue holds name (no trimming, no case folding).
bool IsValidRuntime(std::string_view name);

}  // namespace runbolt::config
