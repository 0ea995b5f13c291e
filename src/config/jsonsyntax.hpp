// Where a configuration file stops being JSON: the first byte at which a
// JSON reader must give up, as a line and a column a person can find in an
// editor, and what was expected there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vup::config {

struct SyntaxError {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in characters (a byte that is not UTF-8 counts as one)
  std::string what;   // "expected ',' or '}' after a member, found '\"'"
};

// The first syntax error of the JSON text `text` (RFC 8259: one value, white
// space around it; strings of valid UTF-8 without raw control characters;
// at most kMaxDepth nested objects and arrays), or nullopt when it is one
// JSON value.
std::optional<SyntaxError> FindSyntaxError(std::string_view text);

// Nesting a reader follows before it gives up, as simdjson's parser does.
inline constexpr size_t kMaxDepth = 1024;

}  // namespace vup::config
