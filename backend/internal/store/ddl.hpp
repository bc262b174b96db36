#pragma once
// Reading and rewriting stored CREATE TABLE statements, for the migration's table rebuild.
// Hand-written: SQLite exposes no parser for its own DDL text, and PRAGMA table_info cannot
// give back a statement to re-create.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace runbolt::store::ddl {

// A declared column type split into its name and its length in parentheses:
// "VARCHAR(10)" gives {"varchar", 10}; "text" gives {"text", nullopt}.
struct DeclaredType {
  std::string base;  // lower case, without the parenthesised part, trimmed
  std::optional<std::int64_t> length;
};
DeclaredType ParseType(std::string_view declared);

// Takes a stored "CREATE TABLE <name> (<definitions>) <options>" statement and returns
// "CREATE TABLE `<new_name>` (<definitions>) <options>" in which the definition of column
// (matched without regard to case or quoting) is replaced by definition. An inline PRIMARY KEY
// on the replaced column is kept, so that a rebuild never loses the key. Fails when the text
// cannot be split or has no such column.
Result<std::string> RewriteTable(std::string_view create_table, std::string_view new_name,
                                 std::string_view column, std::string_view definition);

}  // namespace runbolt::store::ddl
