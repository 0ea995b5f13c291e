// The terminal key decoder: bytes typed, pasted or garbled, read in chunks
// of any size.
//
// Any input: no crash, no empty key name, and after Flush() nothing is held
// back unless a bracketed paste is still open. Besides, three shapes whose
// outcome is fixed, built from the input:
//  - a run of printable characters in one read is one key per character;
//  - a bracketed paste in one read is one key, "[" + text + "]", so pasted
//    text never acts as keys;
//  - Escape followed by one printable character is that key with "alt+".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "term/keys.hpp"

namespace {

std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += k + "|";
  return out;
}

void checkNames(const std::vector<std::string>& keys, std::string_view input) {
  for (const auto& k : keys) FUZZ_CHECK(!k.empty(), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (mode == 0) {
    // Chunked arbitrary input: each following byte below 16 ends a chunk.
    vup::term::KeyDecoder dec;
    std::string chunk;
    for (char c : rest) {
      if (static_cast<unsigned char>(c) < 16 && !chunk.empty() && (c & 1)) {
        checkNames(dec.Feed(chunk), rest);
        chunk.clear();
      }
      chunk.push_back(c);
    }
    checkNames(dec.Feed(chunk), rest);
    checkNames(dec.Flush(), rest);
    // A lone Escape or an unfinished sequence is decoded by Flush; only an
    // unterminated paste may still be waiting.
    const bool openPaste = std::string_view(rest).find("\x1b[200~") != std::string_view::npos;
    if (!openPaste) FUZZ_CHECK(!dec.Pending(), rest);
    return 0;
  }

  // The fixed shapes use the printable characters other than space.
  std::string text;
  for (unsigned char c : rest) text.push_back(static_cast<char>(0x21 + c % 94));
  if (text.empty()) return 0;

  vup::term::KeyDecoder dec;
  std::vector<std::string> keys;
  std::string want;
  if (mode == 1) {
    keys = dec.Feed(text);
    for (char c : text) want += std::string(1, c) + "|";
  } else if (mode == 2) {
    // Paste bytes may be anything but Escape: map the raw input so.
    std::string pasted;
    for (unsigned char c : rest) pasted.push_back(c == 0x1b ? 'x' : static_cast<char>(c));
    keys = dec.Feed("\x1b[200~" + pasted + "\x1b[201~");
    want = "[" + pasted + "]|";
  } else {
    if (text[0] == '[' || text[0] == 'O') return 0;  // these open a sequence
    keys = dec.Feed(std::string("\x1b") + text[0]);
    auto more = dec.Flush();
    keys.insert(keys.end(), more.begin(), more.end());
    want = std::string("alt+") + text[0] + "|";
  }
  FUZZ_CHECK(join(keys) == want, join(keys) + " for " + text);
  FUZZ_CHECK(!dec.Pending(), text);
  return 0;
}
