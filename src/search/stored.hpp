// Search on text as the history file stores it. A needle whose characters
// are all ones the file keeps as their own UTF-8 bytes (no control
// character, quote, backslash, '<', '>', '&', U+2028, U+2029 or U+FFFD) can
// only match where those bytes, in some case, stand in the stored text: a
// stored escape decodes to one of the characters the needle lacks. So the
// stored text is scanned at memory speed for the last bytes of one rare
// needle character in every case form (the Kelvin sign and U+0130 for k and
// i among them) and, where the needle has one, of a second character at a
// fixed distance before it (a pair whose characters between have one length
// in every case form), and each hit is checked character by character with
// the simple lower-case mapping. The answer is the one lower-casing the
// decoded text gives.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vup::search {

class StoredMatcher {
 public:
  // The vector loops the scans use: 0 one byte at a time, 1 SSE2, 2 AVX2.
  static int BestLevel();

  // For `lowered`, a needle already lower-cased (search::Lower).
  explicit StoredMatcher(std::string_view lowered, int level = BestLevel());

  // Whether the needle can be searched for in stored text at all.
  bool Usable() const { return usable_; }

  enum class Answer { kNo, kYes, kUndecided };

  // The bytes the scan stops at: the last bytes of the anchor character's
  // case forms (`last`, four places, repeats filling them), each only after
  // one of the `prev` bytes unless a form has one byte only (`anyPrev`);
  // and the backslash (`bs`) in JSON text.
  // With `pair`, a place counts only when one of the `first` bytes stands
  // `dist` bytes before it (the last byte of another needle character).
  struct Bytes {
    unsigned char last[4] = {}, prev[4] = {};
    bool anyPrev = false;
    unsigned char bs = 0;
    bool json = false;
    bool pair = false;
    unsigned char first[4] = {};
    uint8_t dist = 0;
  };
  // Whether `text` (the inside of a JSON string when `json`, else plain
  // text) holds the needle. kUndecided when the text holds an escape that
  // may stand for a needle character (one the encoder never writes, such as
  // \u0041 or \/): the caller then decodes the text.
  // `start`: no place before it where NextStop (for JSON text) or
  // NextAnchor (for text holding only the escapes the encoder writes) would
  // stop; the scan begins there.
  Answer Match(std::string_view text, bool json, size_t start = 0) const;

  // For scanning many stored lines at once: the first place from `from` on
  // (before `n`) in `t` where the last byte of one of the anchor
  // character's case forms stands (after the byte its form has before it),
  // or an escape begins that may stand for a needle character (\/, a \u
  // escape of a character the encoder writes as itself, or of half a
  // surrogate pair); n when there is none. A line with no such place does
  // not hold the needle in any of its strings, whatever its shape. Only
  // when Usable.
  size_t NextStop(const char* t, size_t from, size_t n) const;
  // The same for text known to hold only the escapes the encoder writes
  // (a canonical line): the next anchor only.
  size_t NextAnchor(const char* t, size_t from, size_t n) const;

 private:
  bool matchAt(const unsigned char* t, size_t n, size_t hit, size_t from) const;

  bool usable_ = false;
  int level_ = 0;
  std::vector<uint32_t> chars_;  // the needle's characters
  size_t anchor_ = 0;            // the index of the character scanned for
  Bytes bytes_;                  // what the scan looks for
};

}  // namespace vup::search
