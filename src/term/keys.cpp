#include "term/keys.hpp"

#include <algorithm>
#include <optional>

namespace vup::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// The outcome of decoding one key at a position: either more bytes are
// needed, or `used` bytes were consumed and yield `name` (none when the bytes
// are dropped).
struct Step {
  bool needMore = false;
  size_t used = 0;
  std::optional<std::string> name;
  bool pasteStart = false;
};

Step more() {
  Step s;
  s.needMore = true;
  return s;
}

Step key(size_t used, std::optional<std::string> name = std::nullopt) {
  Step s;
  s.used = used;
  s.name = std::move(name);
  return s;
}

std::string controlName(unsigned char c) {
  switch (c) {
    case 0x00:
      return "ctrl+@";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the UTF-8 sequence a lead byte announces (1 for stray bytes,
// which are passed on as they are).
size_t utf8Length(unsigned char c) {
  if (c >= 0xf0 && c <= 0xf4) return 4;
  if (c >= 0xe0) return c <= 0xef ? 3 : 1;
  if (c >= 0xc2) return 2;
  return 1;
}

// Modifier parameter of xterm's "CSI 1;m X" forms: m - 1 is a bit set of
// shift (1), alt (2) and ctrl (4).
std::string modifierPrefix(int m) {
  if (m < 2) return "";
  int bits = m - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::optional<std::string> csiName(std::string_view params, char final, bool& pasteStart) {
  std::vector<int> nums;
  int cur = -1;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 100000) return std::nullopt;
    } else if (c == ';') {
      nums.push_back(cur < 0 ? 1 : cur);
      cur = -1;
    } else {
      return std::nullopt;  // private or unknown parameters
    }
  }
  if (cur >= 0 || !params.empty()) nums.push_back(cur < 0 ? 1 : cur);
  int mod = nums.size() >= 2 ? nums[1] : 1;
  if (nums.size() > 2) return std::nullopt;
  std::string base;
  switch (final) {
    case 'A':
      base = "up";
      break;
    case 'B':
      base = "down";
      break;
    case 'C':
      base = "right";
      break;
    case 'D':
      base = "left";
      break;
    case 'H':
      base = "home";
      break;
    case 'F':
      base = "end";
      break;
    case 'Z':
      return nums.empty() ? std::optional<std::string>("shift+tab") : std::nullopt;
    case '~': {
      int n = nums.empty() ? 0 : nums[0];
      switch (n) {
        case 1:
        case 7:
          base = "home";
          break;
        case 4:
        case 8:
          base = "end";
          break;
        case 2:
          base = "insert";
          break;
        case 3:
          base = "delete";
          break;
        case 5:
          base = "pgup";
          break;
        case 6:
          base = "pgdown";
          break;
        case 11:
        case 12:
        case 13:
        case 14:
          base = "f" + std::to_string(n - 10);
          break;
        case 200:
          if (nums.size() != 1) return std::nullopt;
          pasteStart = true;
          return std::nullopt;
        default:
          return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
  return modifierPrefix(mod) + base;
}

std::optional<std::string> ss3Name(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    case 'M':
      return "enter";  // keypad Enter in application mode
    default:
      return std::nullopt;
  }
}

// Decodes one key at `i`. `final` means no more bytes will come.
Step decodeOne(std::string_view b, size_t i, bool final) {
  unsigned char c = static_cast<unsigned char>(b[i]);
  size_t n = b.size();
  if (c == 0x1b) {
    if (i + 1 == n) {
      if (!final) return more();
      return key(1, "esc");
    }
    char next = b[i + 1];
    if (next == '[') {
      size_t j = i + 2;
      while (j < n && b[j] >= 0x30 && b[j] <= 0x3f) ++j;
      size_t paramsEnd = j;
      while (j < n && b[j] >= 0x20 && b[j] <= 0x2f) ++j;
      if (j == n) {
        if (!final) return more();
        return key(2, "alt+[");
      }
      unsigned char f = static_cast<unsigned char>(b[j]);
      if (f < 0x40 || f > 0x7e) return key(j - i);  // malformed: drop it
      Step s = key(j + 1 - i);
      if (paramsEnd == j) {
        s.name = csiName(b.substr(i + 2, paramsEnd - i - 2), static_cast<char>(f), s.pasteStart);
      }
      return s;
    }
    if (next == 'O') {
      if (i + 2 == n) {
        if (!final) return more();
        return key(2, "alt+O");
      }
      return key(3, ss3Name(b[i + 2]));
    }
    // Escape before another key: that key with Alt.
    Step inner = decodeOne(b, i + 1, final);
    if (inner.needMore) return inner;
    inner.used += 1;
    if (inner.pasteStart) return inner;
    if (inner.name) inner.name = "alt+" + *inner.name;
    return inner;
  }
  if (isControl(c)) return key(1, controlName(c));
  // One printable character; an incomplete UTF-8 character waits for its
  // remaining bytes (and goes as it is when none will come).
  size_t len = utf8Length(c);
  for (size_t k = 1; k < len && i + k < n; ++k) {
    if ((static_cast<unsigned char>(b[i + k]) & 0xC0) != 0x80) len = k;  // cut short: a byte alone
  }
  if (i + len > n) {
    if (!final) return more();
    len = n - i;
  }
  return key(len, std::string(b.substr(i, len)));
}

}  // namespace

std::vector<std::string> KeyDecoder::Feed(std::string_view bytes) {
  held_.append(bytes);
  return decode(false);
}

std::vector<std::string> KeyDecoder::Flush() {
  if (inPaste_) return {};
  return decode(true);
}

std::vector<std::string> KeyDecoder::decode(bool final) {
  std::vector<std::string> keys;
  std::string_view b = held_;
  size_t i = 0;
  while (i < b.size()) {
    if (inPaste_) {
      size_t end = b.find(kPasteEnd, i);
      if (end == std::string_view::npos) {
        // Keep back a tail that may be the start of the end marker.
        size_t keep = 0;
        for (size_t k = std::min(kPasteEnd.size() - 1, b.size() - i); k > 0; --k) {
          if (b.substr(b.size() - k) == kPasteEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        paste_.append(b.substr(i, b.size() - i - keep));
        i = b.size() - keep;
        break;
      }
      paste_.append(b.substr(i, end - i));
      keys.push_back("[" + paste_ + "]");
      paste_.clear();
      inPaste_ = false;
      i = end + kPasteEnd.size();
      continue;
    }
    Step s = decodeOne(b, i, final);
    if (s.needMore) break;
    i += s.used;
    if (s.pasteStart) {
      inPaste_ = true;
      paste_.clear();
      continue;
    }
    if (s.name) keys.push_back(std::move(*s.name));
  }
  held_.erase(0, i);
  return keys;
}

}  // namespace vup::term
