/*
 * Parses integer text with an optional sign, base prefix and underscores into int64_t. ParseInt
 * strips sign and prefix, gathers the magnitude unsigned and applies the sign last. It skips
 * underscores on the way; underscoresOK then checks their places in the full text.
 */
#include "config/number.hpp"

#include <limits>

#include "text/text.hpp"

namespace vup::config {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above the largest base, 16, so ParseInt refuses these characters.
  return 99;
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hexPrefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'b' || b == 'o') {
      hexPrefix = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hexPrefix && digitValue(c) < 16);
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and the second of two in a row; "0x_1" passes because the
      // prefix counts as a digit.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  auto syntax = [&] { return Fail("parsing " + text::Quote(text) + ": invalid syntax"); };
  auto range = [&] { return Fail("parsing " + text::Quote(text) + ": value out of range"); };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax();
  }
  int base = 10;
  // A lone "0" stays decimal. "010" is octal 8, and "0x" without digits is taken as octal and
  // fails at the "x".
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 2) {
      base = 8, s.remove_prefix(1);
    }
  }
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t v = 0;
  bool sawUnderscore = false, overflow = false, anyDigit = false;
  for (char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return syntax();
    anyDigit = true;
    // Tests whether v * base + d would pass the uint64_t maximum without computing it. The loop
    // goes on after an overflow so that a bad character further on still gives a syntax error.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) {
      overflow = true;
      continue;
    }
    v = v * uint64_t(base) + uint64_t(d);
  }
  if (!anyDigit) return syntax();
  if (sawUnderscore && !underscoresOK(text)) return syntax();
  if (overflow || v > limit) return range();
  // 2^63 is handled apart because int64_t cannot hold it before the negation.
  if (neg) return v == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace vup::config
