/*
 * Opens one folder of the embedded file list as a flat, sorted map keyed by path below that
 * folder. Each file also adds an entry for every folder on its path, and "." names the root. find
 * then looks names up exactly.
 */
#include "assets/fs.hpp"

#include <string>

namespace runbolt::assets {

Result<Tree> Tree::Open(std::span<const File> files, std::string_view dir) {
  Tree t;
  const std::string prefix = std::string(dir) + "/";
  for (const File& f : files) {
    // Files outside the folder and a path equal to the bare prefix are skipped. For dir "dist",
    // "dist/assets/app.js" becomes "assets/app.js" and also adds the folder "assets".
    if (!f.path.starts_with(prefix) || f.path.size() == prefix.size()) continue;
    std::string_view name = f.path.substr(prefix.size());
    t.entries_[std::string(name)] = Entry{false, f.data};
    // Every folder on the way down is an entry too.
    for (auto slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
      t.entries_.try_emplace(std::string(name.substr(0, slash)), Entry{true, {}});
    }
  }
  // Checked before "." is added, so a folder with no files below it is an error rather than an
  // empty tree.
  if (t.entries_.empty()) return Error::New("open " + std::string(dir) + ": file does not exist");
  t.entries_.try_emplace(".", Entry{true, {}});
  return t;
}

const Entry* Tree::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace runbolt::assets
