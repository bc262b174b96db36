#pragma once
// The read-only file trees that the build lays into the executable.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace runbolt::assets {

// One embedded file: its path below the tree's root, elements joined by "/" ("dist/index.html"),
// and its bytes, which live in the executable's image for the whole run.
struct File {
  std::string_view path;
  std::string_view data;
};

// The tree built into this executable: the files of backend/internal/assets/dist below "dist/",
// or no files at all in an executable built without them.
std::span<const File> EmbeddedFiles();

struct Entry {
  bool dir = false;
  std::string_view data;  // a file's bytes; empty for a folder
};

// One folder of an embedded tree, seen as a root of its own. Entries are named by their path
// below that root ("index.html", "assets", "assets/app.js"); the root itself is ".". Immutable
// once opened, so any number of requests may read it at once.
class Tree {
 public:
  // Opens the folder `dir` of the tree made of `files`. The folder exists when at least one
  // file lies below it; otherwise the error "open <dir>: file does not exist".
  static Result<Tree> Open(std::span<const File> files, std::string_view dir);

  // The entry with exactly this name, or nullptr.
  const Entry* find(std::string_view name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace runbolt::assets
