#pragma once
// The release this executable is, as `runbolt --version` shows it.
#include <string_view>

namespace runbolt {

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace runbolt
