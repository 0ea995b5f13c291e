// Durations in the configuration, such as "30d", "12h", "90m" or "45s": a
// whole number followed by one unit (d days, h hours, m minutes, s seconds).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::config {

// The duration `text` names. "0" (with or without a unit) is zero. Fails,
// saying what is wrong, for an empty text, a sign, a fraction, a missing or
// unknown unit, or a duration beyond 100 years.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

// The short form of `d`: "30d", "12h", "90m", "45s", in the largest unit
// that divides it; "0" for zero.
std::string FormatDuration(std::chrono::seconds d);

}  // namespace vup::config
