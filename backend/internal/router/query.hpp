#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace runbolt::router {

// Decodes %XX escapes; with plus_as_space, '+' stands for a space. nullopt when an escape is
// malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

// Parses a raw query into its pairs, in order: "+" is a space, "%" and two hex digits a byte;
// pairs that cannot be decoded (bad escapes, or holding ';') are skipped.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw);

// Percent-encodes a path for a Location header: letters, digits, "-_.~" and "$&+,/:;=@" stay.
std::string EscapePath(std::string_view path);

// Cleans a slash-separated path: runs of "/" collapse, "." and ".." resolve; "" gives ".".
std::string CleanPath(std::string_view p);

}  // namespace runbolt::router
