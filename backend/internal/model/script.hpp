#pragma once
#include <string>

#include "model/time.hpp"

namespace runbolt::model {

// One stored script: one row of the table `scripts`.
struct Script {
  std::string ID;          // 8 characters, the primary key
  std::string Content;     // the script text exactly as submitted
  std::string Runtime;     // a runtime name of the catalogue (at most 16 characters)
  std::string AdminToken;  // SHA-256 of the admin token, 64 lowercase hex characters
  Time ExpiresAt;
  Time CreatedAt;
  friend bool operator==(const Script&, const Script&) = default;
};

}  // namespace runbolt::model
