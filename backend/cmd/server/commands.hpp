#pragma once
// Operator commands: each does one job on the database file at DB_PATH and returns the exit
// status: 0 done, 1 failed (the reason on standard error), 2 a usage error (the usage on
// standard error). main runs them on its own thread instead of serving; they may run while a
// server serves the same file.
#include <functional>
#include <string>

#include "args.hpp"
#include "model/time.hpp"

namespace runbolt::cmd {

using Getenv = std::function<const char*(const char*)>;

// DB_PATH, or runbolt.db when it is unset or empty: the file the server and the commands use.
std::string DBPath(const Getenv& getenv);

// The text of `runbolt --help`: the commands and the environment variables.
std::string Usage();

// Runs a parsed command line other than Command::Serve; clock is "now" for list, show and sweep.
int Run(const Invocation& inv, const Getenv& getenv, const model::Clock& clock = model::Now);

}  // namespace runbolt::cmd
