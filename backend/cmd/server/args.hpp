#pragma once
// The command line: with no arguments the executable serves; otherwise the first argument names
// one operator command. Parsing is a pure function of the arguments; commands.hpp runs them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runbolt::cmd {

enum class Command { Serve, Help, Version, Delete, List, Show, Backup, Sweep };

// What `runbolt list` shows when no --limit is given.
constexpr std::int64_t kDefaultListLimit = 100;

struct Invocation {
  Command command = Command::Serve;
  std::vector<std::string> ids;            // delete: one or more; show: exactly one
  std::int64_t limit = kDefaultListLimit;  // list
  std::string file;                        // backup
  std::string error;                       // set: a usage error, nothing is run
};

// args are the arguments after the program name. Every argument after delete or show is an
// id, taken as it is: an id never looks like an option.
Invocation ParseArgs(std::span<const std::string_view> args);

}  // namespace runbolt::cmd
