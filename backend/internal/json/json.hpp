#pragma once
// JSON as the system writes and reads it.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "errors/errors.hpp"

namespace runbolt::json {

using Value = std::variant<std::string, std::int64_t, bool>;
// Every object the system sends is a map: keys come out in ascending byte order.
using Object = std::map<std::string, Value>;

// Compact encoding: no white space, no trailing line feed. Strings escape '"' and '\\',
// \b \f \n \r \t, other controls as \u00xx, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029; invalid UTF-8 becomes \ufffd.
std::string Encode(const Object& obj);
// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// The body of every refusal the API sends: {"error": text}.
Object ErrorBody(std::string text);

// One text field of a record decoded from a JSON object.
struct StringField {
  std::string_view key;  // the JSON key
  std::string* target;
};

// Decodes the first JSON value of body into the given text fields of the record `record`:
// keys match without regard to case, the last duplicate wins, unknown keys are ignored, null
// leaves a field as it is, decoding stops after the first value; invalid UTF-8 inside strings
// becomes U+FFFD. Errors: "EOF" (nothing but white space), "unexpected EOF", "invalid character
// 'x' looking for ...", and type errors naming the record, the key and the expected type.
Error DecodeStringFields(std::string_view body, std::string_view record,
                         std::span<const StringField> fields);

}  // namespace runbolt::json
