// The PID file's text: ParseDecimalInt, ParsePidText and the quoting of its errors.
//
// ParseDecimalInt must agree with an independent reading (optional sign,
// base-10 digits, signed 64 bits), naming the text quoted by text::Quote and
// the reason in its error. The quoted text is printable, one line, and
// reads back (by the unquoting below) to the very bytes it quoted.
// ParsePidText accepts exactly the positive numbers. A written PID file reads
// back as the number written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "os/pidfile.hpp"
#include "text/text.hpp"

namespace {

namespace fz = vup::fuzz;

// nullopt: invalid syntax; `overflow`: digits only, but out of range.
std::optional<int64_t> refParse(std::string_view s, bool& overflow) {
  overflow = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v <= (unsigned __int128)1 << 64) v = v * 10 + static_cast<unsigned>(c - '0');
  }
  const unsigned __int128 limit = neg ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  if (v > limit) {
    overflow = true;
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads a double-quoted text with C-style escapes back into its bytes.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    const char c = q[i];
    const char* simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    bool done = false;
    for (const char* p = simple; *p; p += 2)
      if (*p == c) {
        out += p[1];
        done = true;
        break;
      }
    if (done) continue;
    size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 1; k <= digits; ++k) {
      if (i + k >= q.size()) return std::nullopt;
      int h = hexval(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (c == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUTF8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string quoted = vup::text::Quote(text);
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7f, quoted);
  FUZZ_CHECK(fz::IsValidUTF8(quoted), quoted);
  auto unq = unquote(quoted);
  FUZZ_CHECK(unq && *unq == text, quoted);

  bool overflow = false;
  auto want = refParse(text, overflow);
  auto got = vup::os::ParseDecimalInt(text);
  if (want) {
    FUZZ_CHECK(got && *got == *want, text);
  } else {
    FUZZ_CHECK(!got, text);
    const std::string& msg = got.error().Text();
    FUZZ_CHECK(msg.find("parsing " + quoted + ": ") != std::string::npos, msg);
    if (overflow) FUZZ_CHECK(msg.ends_with("value out of range"), msg);
    const bool syntaxOnly = !overflow && text.find_first_of("0123456789") == std::string_view::npos;
    if (syntaxOnly) FUZZ_CHECK(msg.ends_with("invalid syntax"), msg);
  }

  auto pid = vup::os::ParsePidText(text);
  FUZZ_CHECK(pid.has_value() == (want && *want > 0), text);
  if (pid) FUZZ_CHECK(*pid == *want, text);

  if (want && *want > 0 && (data[0] & 7) == 0) {
    const std::string path = fz::ScratchDir() + "/vup.pid";
    FUZZ_CHECK(vup::os::WritePidFile(path, *want).has_value(), path);
    auto read = vup::os::ReadPidFile(path);
    FUZZ_CHECK(read.kind == vup::os::PidFileText::kText && read.text == std::to_string(*want), text);
    auto again = vup::os::ParsePidText(read.text);
    FUZZ_CHECK(again && *again == *want, read.text);
  }
  return 0;
}
