/*
 * Turns duration texts into seconds and seconds back into text in a single unit. Both accepted
 * forms share one scanner, which stops at the first fault and records its kind and place; each
 * form then puts that fault into its own words. ParseDuration picks the form, and FormatDuration
 * uses the same unit table in the other direction.
 */
#include "config/duration.hpp"

#include <cstdint>

#include "text/text.hpp"

namespace vup::config {
namespace {

struct Unit {
  char letter;
  int64_t seconds;
};
// Largest first: FormatDuration takes the first unit that divides, so the reverse order would turn
// 86400 into "86400s" instead of "1d".
constexpr Unit kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

int64_t secondsOf(char letter) {
  for (const Unit& u : kUnits) {
    if (u.letter == letter) return u.seconds;
  }
  // 0 can mark an unknown letter because no unit is 0 seconds long.
  return 0;
}

// Why a reading stopped short.
enum class Fault { kNone, kNoNumber, kNoUnit, kUnknownUnit, kTooLong };

// After kTooLong, `at` and `number` may still hold what an earlier part left, or 0; the other
// faults set both.
struct Reading {
  Fault fault = Fault::kNone;
  int64_t seconds = 0;  // the parts read, added up
  int64_t number = 0;   // the number last read
  size_t at = 0;        // where the fault is
};

// Reads `text` as a number and its unit letter, or (`several`) as many of
// them as follow each other, to at most `max` seconds. With one part only,
// whatever follows the unit letter makes it an unknown unit.
Reading read(std::string_view text, bool several, int64_t max) {
  Reading r;
  size_t i = 0;
  do {
    const size_t start = i;
    int64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n = n * 10 + (text[i] - '0');
      // Checked after each digit, so a long run of digits stops here before n could overflow.
      if (n > max) {
        r.fault = Fault::kTooLong;
        return r;
      }
    }
    r.number = n;
    r.at = i;
    // Tested before the end of the text, so an empty text lacks a number, not a unit.
    if (i == start) {
      r.fault = Fault::kNoNumber;
      return r;
    }
    if (i == text.size()) {
      r.fault = Fault::kNoUnit;
      return r;
    }
    const int64_t unit = secondsOf(text[i]);
    if (unit == 0 || (!several && i + 1 != text.size())) {
      r.fault = Fault::kUnknownUnit;
      return r;
    }
    ++i;
    // "1h30m" adds 3600 and then 1800, 5400 in all.
    r.seconds += n * unit;  // n <= max, so no overflow
    if (r.seconds > max) {
      r.fault = Fault::kTooLong;
      return r;
    }
  } while (several && i < text.size());
  return r;
}

Result<std::chrono::seconds> oneUnit(std::string_view text) {
  constexpr int64_t kMax = int64_t{100} * 366 * 86400;
  const Reading r = read(text, false, kMax);
  const auto fail = [&](const std::string& why) {
    return Fail(Error("invalid duration \"" + std::string(text) + "\": " + why));
  };
  switch (r.fault) {
    case Fault::kNone:
      return std::chrono::seconds(r.seconds);
    case Fault::kNoNumber:
      return fail("want a whole number and a unit, as in \"30d\"");
    case Fault::kNoUnit:
      // A bare "0" needs no unit; "30" is refused.
      if (r.number == 0) return std::chrono::seconds(0);
      return fail("the unit is missing (d, h, m or s, as in \"30d\")");
    case Fault::kUnknownUnit:
      return fail("unknown unit (want d, h, m or s, as in \"30d\")");
    case Fault::kTooLong:
      break;
  }
  return fail("longer than 100 years");
}

Result<std::chrono::seconds> sum(std::string_view text) {
  constexpr int64_t kMax = int64_t{100} * 365 * 86400;
  if (text.empty()) return Fail("empty");
  const Reading r = read(text, true, kMax);
  switch (r.fault) {
    case Fault::kNone:
      // "0h0m" reads without a fault, so a zero sum is refused here.
      if (r.seconds <= 0) return Fail("must be more than 0");
      return std::chrono::seconds(r.seconds);
    case Fault::kNoNumber:
      return Fail("expected a number at " + text::Quote(text.substr(r.at)));
    case Fault::kNoUnit:
      return Fail("missing unit (s, m, h or d) after " + std::to_string(r.number));
    case Fault::kUnknownUnit:
      return Fail("unknown unit " + text::Quote(text.substr(r.at, 1)) + " (use s, m, h or d)");
    case Fault::kTooLong:
      break;
  }
  return Fail("too long");
}

}  // namespace

Result<std::chrono::seconds> ParseDuration(std::string_view text, DurationForm form) {
  return form == DurationForm::kSum ? sum(text) : oneUnit(text);
}

std::string FormatDuration(std::chrono::seconds d) {
  const int64_t s = d.count();
  // Zero divides evenly by the first unit and would otherwise come out as "0d".
  if (s == 0) return "0";
  for (const Unit& u : kUnits) {
    if (s % u.seconds == 0) return std::to_string(s / u.seconds) + u.letter;
  }
  return std::to_string(s) + "s";
}

}  // namespace vup::config
