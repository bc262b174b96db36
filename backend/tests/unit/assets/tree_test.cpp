// The embedded trees: what the build lays into the binary and how a folder of it is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "assets/fs.hpp"
#include "helpers.hpp"

namespace runbolt::assets {
namespace {

namespace fs = std::filesystem;

// RB_ASSETS_FIXTURE_DIR is a macro supplied by the build. The embedded paths must equal the set of
// regular files under its dist folder, and each file's bytes must equal what is read from disk in
// binary mode.
TEST(EmbedTest, FixtureBuiltIntoBinaryMatchesFilesOnDisk) {
  const fs::path root = RB_ASSETS_FIXTURE_DIR;
  std::set<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(root / "dist")) {
    // The relative path with "/" separators takes the form of the embedded names, e.g.
    // "dist/.gitkeep".
    if (e.is_regular_file()) onDisk.insert(fs::relative(e.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  for (const File& f : FixtureFiles()) {
    embedded.insert(std::string(f.path));
    std::ifstream in(root / std::string(f.path), std::ios::binary);
    // istreambuf_iterator reads raw characters, so white space and NUL bytes are kept.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(f.data, bytes) << f.path;  // every byte value, NUL included, survives
  }
  EXPECT_EQ(embedded, onDisk);  // .gitkeep and nested folders included
  EXPECT_TRUE(embedded.count("dist/.gitkeep"));
  EXPECT_TRUE(embedded.count("dist/assets/img/bytes.bin"));
}

TEST(EmbedTest, ExecutableTreeHoldsOnlyDistFiles) {
  // Whatever the front-end build has put into dist/ (maybe only .gitkeep), nothing else.
  for (const File& f : EmbeddedFiles()) EXPECT_TRUE(f.path.starts_with("dist/")) << f.path;
}

// find takes names relative to the opened folder exactly as stored, and "." names the folder
// itself. An empty name misses, as does one with a leading "/", a trailing "/", "./" or ".."
// segments, changed case, or the folder's own "dist" prefix.
TEST(TreeTest, NamesFilesFoldersAndRoot) {
  auto [tree, err] = Tree::Open(FixtureFiles(), "dist");
  ASSERT_FALSE(err) << err.text();
  struct Case {
    const char* name;
    bool found;
    bool dir;
  } cases[] = {
      {".", true, true},
      {"index.html", true, false},
      {".gitkeep", true, false},
      {"assets", true, true},
      {"assets/img", true, true},
      {"assets/index-Ab12cd34.js", true, false},
      {"", false, false},
      {"/index.html", false, false},
      {"assets/", false, false},
      {"./index.html", false, false},
      {"assets/../index.html", false, false},
      {"Index.html", false, false},
      {"dist", false, false},
      {"dist/index.html", false, false},
  };
  for (const Case& c : cases) {
    const Entry* e = tree.find(c.name);
    EXPECT_EQ(e != nullptr, c.found) << c.name;
    if (e != nullptr) {
      EXPECT_EQ(e->dir, c.dir) << c.name;
    }
  }
  EXPECT_EQ(tree.find("index.html")->data, testing_::FixtureFile("index.html"));
}

// Opening fails with a text naming the folder when no embedded path lies under "dist/". A
// same-prefix folder "distx" does not count, and neither does a plain file called "dist".
TEST(TreeTest, MissingFolderIsAnError) {
  auto [tree, err] = Tree::Open({}, "dist");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open dist: file does not exist");

  const File others[] = {{"distx/a.js", "x"}, {"dist", "a file, not a folder"}};
  EXPECT_TRUE(Tree::Open(others, "dist").err);

  // A folder holding only .gitkeep still opens; it just has no index.html.
  const File onlyKeep[] = {{"dist/.gitkeep", ""}};
  auto [keep, keepErr] = Tree::Open(onlyKeep, "dist");
  ASSERT_FALSE(keepErr);
  EXPECT_NE(keep.find(".gitkeep"), nullptr);
  EXPECT_EQ(keep.find("index.html"), nullptr);
}

}  // namespace
}  // namespace runbolt::assets
