// Integer text as vup reads it in flags and in the configuration: optional
// sign, then 0x/0X hexadecimal, 0b/0B binary, 0o/0O or a leading 0 octal,
// otherwise decimal; "_" may separate digits when a base prefix is given or
// implied. Signed 64-bit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::config {

// The value, or an error reading "parsing \"<text>\": invalid syntax" or
// "parsing \"<text>\": value out of range".
Result<int64_t> ParseInt(std::string_view text);

}  // namespace vup::config
