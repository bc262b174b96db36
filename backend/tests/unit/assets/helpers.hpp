#pragma once
// Runs requests through a router carrying the static routes, as the server would.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/fs.hpp"
#include "router/context.hpp"
#include "router/router.hpp"

namespace runbolt::assets {

// The stand-in front end under tests/unit/assets/fixture/dist, built into the test binary.
std::span<const File> FixtureFiles();

namespace testing_ {

struct Answer {
  int status = 0;
  std::vector<router::Header> headers;
  std::string body;
  const char* bodyData = nullptr;  // where the body's bytes live (zero-copy checks)

  std::optional<std::string> header(std::string_view name) const;
  std::string contentType() const { return header("Content-Type").value_or(""); }
};

// The router of the executable, reduced to what matters here: an API route, /raw/:id, /health,
// then the static routes over `files`.
router::Router MakeRouter(std::span<const File> files);

Answer Do(const router::Router& r, std::string method, std::string target,
          std::vector<router::Header> headers = {});

// The bytes of the fixture file at `path` below dist/ as built into the test binary.
std::string_view FixtureFile(std::string_view path);

}  // namespace testing_
}  // namespace runbolt::assets
