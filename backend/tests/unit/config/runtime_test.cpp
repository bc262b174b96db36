/*
 * Checks the runtime catalogue. Runtimes is the ordered list, RuntimeMap looks entries up by name,
 * and GetRuntime returns a config plus a found flag that IsValidRuntime agrees with. A name must
 * match byte for byte, and a miss returns a default-constructed RuntimeConfig whose fields are all
 * empty.
 */
#include "config/runtime.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace runbolt::config {
namespace {

TEST(Runtime, CatalogueOrderAndMap) {
  std::string names;
  for (const RuntimeConfig& rt : Runtimes) names += std::string(rt.Name) + ",";
  // The order is fixed; the trailing comma comes from appending one after each name.
  EXPECT_EQ(names, "bash,zsh,sh,fish,python3,node,ruby,php,");
  // Equal sizes, plus every list entry found under its own name, tie the map to the list.
  ASSERT_EQ(RuntimeMap.size(), Runtimes.size());
  for (const RuntimeConfig& rt : Runtimes) {
    EXPECT_LE(rt.Name.size(), 16u);
    EXPECT_EQ(RuntimeMap.at(rt.Name), rt);
  }
}

TEST(Runtime, GetRuntimeKnown) {
  struct Case {
    std::string_view name, ext, mime;
  };
  // bash and sh share ".sh", and all four shells share the shellscript type.
  const Case cases[] = {
      {"bash", ".sh", "text/x-shellscript"}, {"zsh", ".zsh", "text/x-shellscript"},
      {"sh", ".sh", "text/x-shellscript"},   {"fish", ".fish", "text/x-shellscript"},
      {"python3", ".py", "text/x-python"},   {"node", ".js", "text/javascript"},
      {"ruby", ".rb", "text/x-ruby"},        {"php", ".php", "text/x-php"},
  };
  for (const Case& c : cases) {
    auto [rt, ok] = GetRuntime(c.name);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(rt.Name, c.name);
    EXPECT_EQ(rt.Extension, c.ext) << c.name;
    EXPECT_EQ(rt.MIMEType, c.mime) << c.name;
    EXPECT_TRUE(IsValidRuntime(c.name));
  }
}

TEST(Runtime, UnknownNamesAreExactlyRejected) {
  using namespace std::string_view_literals;
  // "php\0"sv keeps the NUL as a fourth byte, so it must not match "php". The others miss only by
  // case, white space or a suffix.
  for (std::string_view name : {""sv, "Bash"sv, "BASH"sv, "python"sv, "nodejs"sv, " bash"sv,
                                "bash "sv, "bash\n"sv, "php\0"sv, "perl"sv}) {
    auto [rt, ok] = GetRuntime(name);
    EXPECT_FALSE(ok) << '"' << name << '"';
    EXPECT_EQ(rt, RuntimeConfig{}) << '"' << name << '"';
    EXPECT_TRUE(rt.Name.empty() && rt.Extension.empty() && rt.MIMEType.empty());
    EXPECT_FALSE(IsValidRuntime(name)) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace runbolt::config
