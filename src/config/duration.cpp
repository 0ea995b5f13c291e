#include "config/duration.hpp"

#include <cstdint>

namespace vup::config {
namespace {

constexpr int64_t kMaxSeconds = int64_t{100} * 366 * 86400;

struct Unit {
  char letter;
  int64_t seconds;
};
constexpr Unit kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

}  // namespace

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  const std::string shown = "\"" + std::string(text) + "\"";
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) {
    return Fail(Error("invalid duration " + shown + ": want a whole number and a unit, as in \"30d\""));
  }
  const std::string_view unit = text.substr(digits);
  int64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > kMaxSeconds) return Fail(Error("invalid duration " + shown + ": longer than 100 years"));
  }
  if (unit.empty()) {
    if (n == 0) return std::chrono::seconds(0);
    return Fail(Error("invalid duration " + shown + ": the unit is missing (d, h, m or s, as in \"30d\")"));
  }
  for (const Unit& u : kUnits) {
    if (unit.size() == 1 && unit[0] == u.letter) {
      if (n > kMaxSeconds / u.seconds)
        return Fail(Error("invalid duration " + shown + ": longer than 100 years"));
      return std::chrono::seconds(n * u.seconds);
    }
  }
  return Fail(Error("invalid duration " + shown + ": unknown unit (want d, h, m or s, as in \"30d\")"));
}

std::string FormatDuration(std::chrono::seconds d) {
  const int64_t s = d.count();
  if (s == 0) return "0";
  for (const Unit& u : kUnits) {
    if (s % u.seconds == 0) return std::to_string(s / u.seconds) + u.letter;
  }
  return std::to_string(s) + "s";
}

}  // namespace vup::config
