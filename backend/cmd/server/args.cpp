/*
 * Turns the arguments after the program name into an Invocation: the first argument picks the
 * command and the rest are checked against what that command takes. Any mismatch returns an
 * Invocation whose error is set, which Run reports as a usage error without running anything. No
 * arguments leave the default Serve. list is the only command with an option.
 */
#include "args.hpp"

#include <charconv>

namespace runbolt::cmd {
namespace {

Invocation usageError(std::string text) {
  Invocation inv;
  inv.error = std::move(text);
  return inv;
}

// A positive decimal count, digits only (no sign, no spaces), that fits in 64 bits.
bool parseLimit(std::string_view s, std::int64_t* out) {
  // The digit check runs before from_chars, so "-5" and "+5" are refused here rather than by the
  // parser.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // "0" or "000" pass the digit check but fail n < 1; anything above 9223372036854775807 fails
  // with result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size() || n < 1) return false;
  *out = n;
  return true;
}

Invocation parseList(std::span<const std::string_view> rest) {
  Invocation inv;
  inv.command = Command::List;
  // A repeated --limit is allowed: each one overwrites inv.limit, so the last one wins.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    std::string_view arg = rest[i];
    std::string_view value;
    if (arg == "--limit") {
      if (i + 1 == rest.size()) return usageError("list: --limit needs a number");
      // Skips the value just taken, so "--limit 5" consumes two arguments.
      value = rest[++i];
    } else if (arg.starts_with("--limit=")) {
      // Drops the eight characters of "--limit="; "--limit=" alone gives an empty value that
      // parseLimit refuses.
      value = arg.substr(8);
    } else {
      return usageError("list: unexpected argument \"" + std::string(arg) + "\"");
    }
    if (!parseLimit(value, &inv.limit)) {
      return usageError("list: --limit takes a positive whole number, not \"" + std::string(value) +
                        "\"");
    }
  }
  return inv;
}

}  // namespace

Invocation ParseArgs(std::span<const std::string_view> args) {
  Invocation inv;
  if (args.empty()) return inv;
  const std::string_view name = args[0];
  const auto rest = args.subspan(1);
  // Captures inv by reference and returns a copy of it once the command is set.
  auto noArguments = [&](Command c) {
    if (!rest.empty()) return usageError(std::string(name) + " takes no arguments");
    inv.command = c;
    return inv;
  };
  if (name == "--help" || name == "-h" || name == "help") return noArguments(Command::Help);
  if (name == "--version") return noArguments(Command::Version);
  if (name == "sweep") return noArguments(Command::Sweep);
  if (name == "list") return parseList(rest);
  if (name == "delete") {
    if (rest.empty()) return usageError("delete: name at least one id");
    inv.command = Command::Delete;
    // Every remaining argument is kept as an id, duplicates and option-like text included.
    inv.ids.assign(rest.begin(), rest.end());
    return inv;
  }
  if (name == "show") {
    if (rest.size() != 1) return usageError("show: name exactly one id");
    inv.command = Command::Show;
    inv.ids.emplace_back(rest[0]);
    return inv;
  }
  if (name == "backup") {
    if (rest.size() != 1 || rest[0].empty()) return usageError("backup: name one new file");
    inv.command = Command::Backup;
    inv.file = rest[0];
    return inv;
  }
  return usageError("unknown command \"" + std::string(name) + "\"");
}

}  // namespace runbolt::cmd
