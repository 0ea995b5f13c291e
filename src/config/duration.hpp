// Durations written as numbers with units (d days, h hours, m minutes, s
// seconds): "30d", "12h", "90m", "45s", and for a pause also "1h30m".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::config {

// What a duration text may hold.
enum class DurationForm {
  // The "maxAge" setting: a whole number followed by one unit. "0" (with or
  // without a unit) is zero. At most 100 years of 366 days. Errors say what
  // is wrong with the text: `invalid duration "30": the unit is missing (d,
  // h, m or s, as in "30d")`.
  kOneUnit,
  // `vup service pause --for`: one or more whole numbers, each followed by
  // its unit, added up; more than 0 and at most 100 years of 365 days.
  // Errors are the reason alone: "empty", "expected a number at \"h\"",
  // "missing unit (s, m, h or d) after 30", "unknown unit \"w\" (use s, m,
  // h or d)", "too long", "must be more than 0".
  kSum,
};

// The duration `text` names, read as `form` says. Fails for a sign, a
// fraction, a missing or unknown unit, or a duration beyond the bound.
Result<std::chrono::seconds> ParseDuration(std::string_view text, DurationForm form = DurationForm::kOneUnit);

// The short form of `d`: "30d", "12h", "90m", "45s", in the largest unit
// that divides it; "0" for zero.
std::string FormatDuration(std::chrono::seconds d);

}  // namespace vup::config
