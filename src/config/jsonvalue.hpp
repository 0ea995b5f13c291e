// The configuration file's JSON: parsing the top-level object, decoding its
// members into a Config with case-insensitive keys and loose conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"

namespace vup::config {

struct JSONNull {};
// A nested object or array: never convertible; `kind` names it for errors.
struct JSONComposite {
  std::string kind;
};
using JSONValue = std::variant<JSONNull, bool, int64_t, uint64_t, double, std::string, JSONComposite>;

struct Member {
  std::string key;
  JSONValue value;
};

// The members of the JSON object in `text`, in file order. Fails with the
// JSON decoder's message when `text` is empty, not JSON, or not an object;
// a syntax error is named by `path` (when given), line and column:
// "PATH:2:3: expected ',' or '}' after a member, found '\"'".
Result<std::vector<Member>> ParseObject(const std::string& text, std::string_view path = {});

// `defaults` with each of the keys it knows found in `members` (in any case;
// the last of several wins) converted into its field. Other keys are ignored
// and null counts as absent. Fails naming the key when a value does not
// convert.
Result<Config> Decode(const std::vector<Member>& members, const Config& defaults);

// Whether Decode reads `key` (in any case) into a setting.
bool IsKnownKey(std::string_view key);

}  // namespace vup::config
