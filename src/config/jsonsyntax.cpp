/*
 * Checks a text against the JSON grammar by recursive descent and, for the first error, gives a
 * message and its line and column. One cursor moves through the text; each grammar method starts
 * at its first character and leaves the cursor just behind what it accepted. On a failure every
 * caller returns at once, so the cursor still stands where the message applies, and the position
 * is worked out from it only then. No values are built or kept.
 */
#include "config/jsonsyntax.hpp"

#include <cstdio>

#include "text/utf8.hpp"

namespace vup::config {
namespace {

// Holds a view, not a copy, so the text must outlive the checker. An instance serves one pass,
// since nothing resets the cursor.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // Checks the whole text; false with where_ and what_ set on an error.
  bool Document() {
    skipSpace();
    if (at_ == s_.size()) return fail("the file holds no JSON value (it is empty or only white space)");
    if (!value(0)) return false;
    skipSpace();
    if (at_ != s_.size()) return fail("unexpected " + found() + " after the end of the JSON value");
    return true;
  }

  size_t where() const { return at_; }
  const std::string& what() const { return what_; }

 private:
  // Returns false so that a caller can report and leave in one statement. The cursor must be in
  // place before the call, because it becomes the reported position and found() reads the byte
  // there.
  bool fail(std::string what) {
    what_ = std::move(what);
    return false;
  }

  // What stands at the current position, for a message.
  std::string found() const {
    if (at_ >= s_.size()) return "the end of the file";
    const auto c = static_cast<unsigned char>(s_[at_]);
    char buf[32];
    // A single quote inside single quotes would be hard to read, so it is shown in double quotes.
    if (c == '\'') return "\"'\"";
    if (c >= 0x21 && c < 0x7F) {
      std::snprintf(buf, sizeof buf, "'%c'", c);
    } else if (c == '\n') {
      return "a line feed";
    } else if (c == '\t') {
      return "a tab";
    } else {
      // Also covers the space and each byte from 0x7F up, so the message stays printable ASCII:
      // the first byte of a two-byte character may read "the byte 0xc3".
      std::snprintf(buf, sizeof buf, "the byte 0x%02x", c);
    }
    return buf;
  }

  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }

  // The cursor advances with the match, so "trux" is reported at the x. What follows the word is
  // left to the caller: in "truex" the word passes and the x is then refused as unexpected.
  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++at_) {
      if (at_ >= s_.size() || s_[at_] != word[k]) {
        return fail("expected the value " + std::string(word) + ", found " + found());
      }
    }
    return true;
  }

  bool digits() {
    const size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    if (at_ == start) return fail("expected a digit in the number, found " + found());
    return true;
  }

  // The caller has seen '-' or a digit here, so the first read needs no bounds check. A leading 0
  // must stand alone before a fraction or exponent: "0.5" and "-0" pass, "01" fails at the 1, and
  // "1." and "2e" fail for want of a digit.
  bool number() {
    if (s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
      if (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
        return fail("a number does not start with 0 followed by more digits");
    } else if (!digits()) {
      return false;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    ++at_;  // the opening quote
    while (true) {
      if (at_ >= s_.size()) return fail("the string is not closed before the end of the file");
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw control characters are refused, line feeds included, so a string whose closing quote
      // was forgotten is usually reported at the end of its line.
      if (c < 0x20) {
        return fail("a string holds " + found() + ", which JSON writes as an escape (\\n, \\t, \\u0001)");
      }
      if (c == '\\') {
        ++at_;
        if (at_ >= s_.size()) return fail("the string is not closed before the end of the file");
        const char e = s_[at_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (at_ + k >= s_.size() || !hex(s_[at_ + k])) {
              at_ += k;
              return fail("expected 4 hexadecimal digits after \\u, found " + found());
            }
          }
          // Skips the u and its four digits.
          at_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          // Steps back so that the position is that of the backslash, not of the character behind
          // it.
          --at_;
          return fail("a string holds an unknown escape: write a backslash as \\\\");
        }
        ++at_;
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      uint32_t cp = 0;
      const size_t n = text::DecodeRune(s_.data() + at_, s_.size() - at_, cp);
      if (n == 0) return fail("a string holds " + found() + ", which is not UTF-8");
      at_ += n;
    }
  }

  // The depth passed in counts the containers already open. The outermost object or array thus has
  // depth 1, and kMaxDepth levels pass while one more fails. As object() and array() recurse
  // through here, that limit also bounds the stack a hostile or broken text can use.
  bool value(size_t depth) {
    if (at_ >= s_.size()) return fail("expected a value, found the end of the file");
    switch (s_[at_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s_[at_] == '-' || (s_[at_] >= '0' && s_[at_] <= '9')) return number();
        return fail("expected a value (an object, array, string, number, true, false or null), found " +
                    found());
    }
  }

  // Names are checked as strings only and not remembered, so duplicates pass. After a comma the
  // loop demands another name, which makes a trailing comma as in {"a":1,} an error at the closing
  // brace.
  bool object(size_t depth) {
    if (depth > kMaxDepth)
      return fail("objects and arrays nested more than " + std::to_string(kMaxDepth) + " deep");
    ++at_;
    skipSpace();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      if (at_ >= s_.size() || s_[at_] != '"')
        return fail("expected a member's name in double quotes, found " + found());
      if (!string()) return false;
      skipSpace();
      if (at_ >= s_.size() || s_[at_] != ':')
        return fail("expected ':' after a member's name, found " + found());
      ++at_;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        skipSpace();
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}' after a member, found " + found());
    }
  }

  bool array(size_t depth) {
    if (depth > kMaxDepth)
      return fail("objects and arrays nested more than " + std::to_string(kMaxDepth) + " deep");
    ++at_;
    skipSpace();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      // Directly after a comma this also refuses a closing bracket, so [1,] fails at the bracket;
      // the empty array was dealt with before the loop.
      if (!value(depth)) return false;
      skipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        skipSpace();
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']' after an element, found " + found());
    }
  }

  std::string_view s_;
  size_t at_ = 0;
  std::string what_;
};

}  // namespace

// Returns nullopt for valid text. The position is counted afresh from the start, which costs a
// second pass only when there is an error.
std::optional<SyntaxError> FindSyntaxError(std::string_view text) {
  Checker c(text);
  if (c.Document()) return std::nullopt;
  SyntaxError e;
  e.what = c.what();
  // The line and the column of the byte where reading stopped.
  const size_t end = std::min(c.where(), text.size());
  // Columns count characters, not bytes: a two-byte character adds one, and so does a byte that is
  // not UTF-8. For an x behind a line feed and two spaces, the column restarts at 1 and ends at 3.
  for (size_t i = 0; i < end;) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 1;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = text::DecodeRune(text.data() + i, text.size() - i, cp);
    i += n == 0 ? 1 : n;
    ++e.column;
  }
  return e;
}

}  // namespace vup::config
