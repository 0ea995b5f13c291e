#include "database/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "database/scanners.hpp"
#include "text/json.hpp"
#include "text/jsonstring.hpp"
#include "text/utf8.hpp"

namespace vup::database {
namespace {

using scan::BodyScanner;
using scan::cachedBestISA;
using scan::lowerHex4;
using scan::scannerFor;
using scan::StringInfo;
using scan::supported;

// Deepest nesting of arrays and objects a line may hold.
constexpr int kMaxDepth = 10000;

class Parser {
 public:
  Parser(const char* p, const char* e, BodyScanner scan) : p_(p), e_(e), scan_(scan) {}

  const char* pos() const { return p_; }
  bool atEnd() const { return p_ == e_; }
  char peek() const { return *p_; }

  // JSON whitespace within one line (line feeds end lines before this runs).
  void skipSpace() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  bool consume(char c) {
    if (p_ < e_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(e_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A string; the opening quote is at p_.
  bool string(StringInfo& s) {
    const char* begin = p_ + 1;
    const char* q = scan_(begin, e_, s);
    if (q == nullptr) return false;
    s.raw = std::string_view(begin, static_cast<size_t>(q - begin));
    p_ = q + 1;
    return true;
  }

  // Any JSON value, validated and skipped. `depth` counts the enclosing
  // arrays and objects.
  bool skipValue(int depth) {
    std::vector<char> stack;  // closing brackets still open
    for (;;) {
      skipSpace();
      if (p_ == e_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + static_cast<int>(stack.size()) + 1 > kMaxDepth) return false;
        ++p_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (consume(close)) {
          if (!afterValue(stack)) return false;
          if (stack.empty()) return true;
          continue;
        }
        stack.push_back(close);
        if (close == '}' && !memberKey()) return false;
        continue;
      }
      if (!scalar()) return false;
      if (!afterValue(stack)) return false;
      if (stack.empty()) return true;
    }
  }

 private:
  // After a value inside the open containers of `stack`: a comma (and the
  // next key in an object) or closing brackets.
  bool afterValue(std::vector<char>& stack) {
    while (!stack.empty()) {
      skipSpace();
      if (consume(',')) {
        if (stack.back() == '}') return memberKey();
        return true;
      }
      if (!consume(stack.back())) return false;
      stack.pop_back();
    }
    return true;
  }

  bool memberKey() {
    skipSpace();
    if (p_ == e_ || *p_ != '"') return false;
    StringInfo key;
    if (!string(key)) return false;
    skipSpace();
    return consume(':');
  }

  bool scalar() {
    const char c = *p_;
    if (c == '"') {
      StringInfo s;
      return string(s);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool number() {
    const auto digit = [&] { return p_ < e_ && *p_ >= '0' && *p_ <= '9'; };
    consume('-');
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (consume('.')) {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!consume('+')) consume('-');
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    return true;
  }

  const char* p_;
  const char* e_;
  BodyScanner scan_;
};

enum class Field { kNone, kID, kValue, kDateTime, kPinned, kSync };

bool equalFoldASCII(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Field fieldOf(const StringInfo& key) {
  std::string decoded;
  std::string_view name = key.raw;
  if (key.escaped) {
    decoded = DecodeString(key.raw, true);
    name = decoded;
  }
  if (equalFoldASCII(name, "id")) return Field::kID;
  if (equalFoldASCII(name, "value")) return Field::kValue;
  if (equalFoldASCII(name, "datetime")) return Field::kDateTime;
  if (equalFoldASCII(name, "pinned")) return Field::kPinned;
  if (equalFoldASCII(name, "sync")) return Field::kSync;
  return Field::kNone;
}

// Whether FormatRFC3339 gives back exactly `s` (which parsed).
bool canonicalTimestamp(std::string_view s) {
  const std::string_view zone = s.substr(19);
  size_t zpos = 19;
  if (!zone.empty() && zone[0] == '.') {
    size_t n = 1;
    while (n < zone.size() && zone[n] >= '0' && zone[n] <= '9') ++n;
    const size_t digits = n - 1;
    if (digits > 9 || zone[n - 1] == '0') return false;
    zpos += n;
  }
  const std::string_view z = s.substr(zpos);
  return z != "z" && z != "+00:00" && z != "-00:00";
}

// Decoded text appended to a string.
struct AppendSink {
  std::string& out;
  void Ascii(const char* p, size_t n) { out.append(p, n); }
  void Char(const char* p, size_t n, uint32_t) { out.append(p, n); }
  void Escaped(uint32_t cp) { text::AppendRune(out, cp); }
  void Invalid() { text::AppendRune(out, text::kReplacementChar); }
};

// Whether the stored non-ASCII text is what the encoder writes: no invalid
// byte (written as \ufffd) and no U+2028 or U+2029 (written as escapes).
}  // namespace

bool CutAppend(std::string_view tail) {
  // Every line the store appends starts so, 'h' standing for a lower-case
  // hexadecimal digit, and holds no byte below 0x20 (the encoder escapes
  // them).
  static constexpr std::string_view kStart = "{\"id\":\"hhhh\",\"value\":\"";
  if (tail.empty() || tail.size() >= kMaxLineBytes) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tail[i]);
    if (i < kStart.size()) {
      if (kStart[i] == 'h' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c != kStart[i])
        return false;
    } else if (c < 0x20) {
      return false;
    }
  }
  return true;
}

void DecodeStringInto(std::string_view raw, bool escaped, std::string& out) {
  out.clear();
  if (!escaped) {
    out.assign(raw);
    return;
  }
  out.reserve(raw.size());
  AppendSink sink{out};
  text::DecodeJSONString(raw, sink);
}

std::string DecodeString(std::string_view raw, bool escaped) {
  std::string out;
  DecodeStringInto(raw, escaped, out);
  return out;
}

bool ScanLineGeneral(std::string_view line, ScannedLine& out, const ScanOptions& options) {
  out = ScannedLine{};
  Parser ps(line.data(), line.data() + line.size(), scannerFor(options.isa));
  ps.skipSpace();
  if (ps.atEnd()) return false;
  if (ps.peek() == 'n') {
    // null decodes into nothing: an entry with every field empty.
    if (!ps.literal("null")) return false;
    ps.skipSpace();
    return ps.atEnd();
  }
  if (!ps.consume('{')) return false;

  StringInfo fields[3];  // id, value, datetime as last set
  bool datetimeSet = false;
  // The members in the order the encoder writes them; the optional ones
  // stand only when set.
  std::string_view keys[5];
  int members = 0;
  bool plainMembers = true;  // every member as the encoder writes it
  const char* starts[3] = {nullptr, nullptr, nullptr};

  ps.skipSpace();
  if (!ps.consume('}')) {
    for (;;) {
      ps.skipSpace();
      if (ps.atEnd() || ps.peek() != '"') return false;
      StringInfo key;
      if (!ps.string(key)) return false;
      ps.skipSpace();
      if (!ps.consume(':')) return false;
      ps.skipSpace();
      if (ps.atEnd()) return false;
      const Field f = fieldOf(key);
      if (members < 5) keys[members] = key.raw;
      ++members;
      if (f == Field::kPinned) {
        // true pins; anything else, as any other member, is read and ignored.
        // The last "pinned" counts, as the last of any member does.
        if (ps.literal("true")) {
          out.pinned = true;
        } else {
          out.pinned = false;
          plainMembers = false;
          if (!ps.skipValue(1)) return false;
        }
      } else if (f == Field::kSync) {
        StringInfo s;
        if (ps.peek() == '"' && ps.string(s) && !s.escaped && s.raw.size() == 32 &&
            std::all_of(s.raw.begin(), s.raw.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
          out.sync = s.raw;
        } else {
          plainMembers = false;
          out.sync = {};
          if (s.raw.data() == nullptr && !ps.skipValue(1)) return false;
        }
      } else if (f == Field::kNone) {
        plainMembers = false;
        if (!ps.skipValue(1)) return false;
      } else {
        const int idx = f == Field::kID ? 0 : f == Field::kValue ? 1 : 2;
        if (ps.peek() == '"') {
          const char* at = ps.pos();
          StringInfo s;
          if (!ps.string(s)) return false;
          fields[idx] = s;
          starts[idx] = at;
          if (idx == 2) {
            // The timestamp is the string's decoded text.
            std::optional<text::Time> t;
            if (s.escaped) {
              t = text::ParseRFC3339(DecodeString(s.raw, true));
            } else {
              t = text::ParseRFC3339(s.raw);
            }
            if (!t) return false;
            out.dateTime = *t;
            datetimeSet = true;
          }
        } else if (ps.peek() == 'n') {
          // null leaves the field as it was.
          if (!ps.literal("null")) return false;
          plainMembers = false;
        } else {
          return false;  // a member of the wrong type
        }
      }
      ps.skipSpace();
      if (ps.consume(',')) continue;
      if (ps.consume('}')) break;
      return false;
    }
  }
  ps.skipSpace();
  if (!ps.atEnd()) return false;

  out.id = fields[0].raw;
  out.idEscaped = fields[0].escaped;
  out.value = fields[1].raw;
  out.valueEscaped = fields[1].escaped;

  const char* b = line.data();
  // The members after the time, as the encoder writes them.
  std::string tail;
  int wantMembers = 3;
  if (out.pinned) {
    tail += ",\"pinned\":true";
    ++wantMembers;
  }
  if (!out.sync.empty()) {
    tail += ",\"sync\":\"";
    tail += out.sync;
    tail += '"';
    ++wantMembers;
  }
  tail += '}';
  static constexpr std::string_view kKeys[5] = {"id", "value", "datetime", "pinned", "sync"};
  bool keysInOrder = members == wantMembers;
  for (int i = 0; keysInOrder && i < members; ++i) {
    const std::string_view want = i < 3 ? kKeys[i] : (i == 3 && out.pinned ? kKeys[3] : kKeys[4]);
    keysInOrder = keys[i] == want;
  }
  const char* dtEnd = fields[2].raw.data() + fields[2].raw.size();
  // IDs are ASCII; any other one is rewritten rather than checked.
  out.needsTextCheck = fields[1].unchecked;
  out.canonical = plainMembers && keysInOrder && datetimeSet && starts[0] == b + 6 &&
                  starts[1] == fields[0].raw.data() + fields[0].raw.size() + 10 &&
                  starts[2] == fields[1].raw.data() + fields[1].raw.size() + 13 &&
                  static_cast<size_t>(b + line.size() - dtEnd) == tail.size() + 1 &&
                  std::string_view(dtEnd + 1, tail.size()) == tail && fields[0].canonical &&
                  !fields[0].unchecked && fields[1].canonical && !fields[2].escaped &&
                  canonicalTimestamp(fields[2].raw);
  return true;
}

namespace {

constexpr std::string_view kHead = "{\"id\":\"";  // then 4 ID bytes
constexpr std::string_view kToValue = "\",\"value\":\"";
constexpr std::string_view kToDateTime = "\",\"datetime\":\"";
constexpr std::string_view kTail = "\"}";
// Longest timestamp text: 9-digit year fraction and a zone offset, with room.
constexpr size_t kMaxDateTimeText = 40;

// The canonical shape from p on: {"id":"hhhh","value":"...","datetime":"..."}
// with a lower-case hexadecimal ID. Returns the byte after the closing brace,
// or nullptr when the text has another shape (which the general parser then
// judges). Fills `out` like ScanLineGeneral.
const char* scanCanonical(const char* p, const char* e, ScannedLine& out, BodyScanner scan) {
  constexpr size_t kValueAt = kHead.size() + 4 + kToValue.size();
  if (static_cast<size_t>(e - p) < kValueAt + kToDateTime.size() + kTail.size()) return nullptr;
  if (std::memcmp(p, kHead.data(), kHead.size()) != 0 || !lowerHex4(p + kHead.size()) ||
      std::memcmp(p + kHead.size() + 4, kToValue.data(), kToValue.size()) != 0) {
    return nullptr;
  }
  StringInfo value;
  const char* vq = scan(p + kValueAt, e, value);
  if (vq == nullptr || static_cast<size_t>(e - vq) < kToDateTime.size() + kTail.size() ||
      std::memcmp(vq, kToDateTime.data(), kToDateTime.size()) != 0) {
    return nullptr;
  }
  const char* dt = vq + kToDateTime.size();
  const size_t room = std::min(static_cast<size_t>(e - dt), kMaxDateTimeText);
  const char* dq = static_cast<const char*>(std::memchr(dt, '"', room));
  if (dq == nullptr || static_cast<size_t>(e - dq) < kTail.size() || dq[1] != '}') return nullptr;
  const std::string_view dtRaw(dt, static_cast<size_t>(dq - dt));
  // Timestamps hold no escapes, control or non-ASCII bytes; with any of them
  // parsing fails here as it does in the general parser.
  auto t = ParseInstant(dtRaw);
  if (!t) return nullptr;
  out = ScannedLine{};
  out.id = std::string_view(p + kHead.size(), 4);
  out.value = std::string_view(p + kValueAt, static_cast<size_t>(vq - (p + kValueAt)));
  out.valueEscaped = value.escaped;
  out.dateTime = *t;
  out.needsTextCheck = value.unchecked;
  out.canonical = value.canonical && canonicalTimestamp(dtRaw);
  return dq + 2;
}

}  // namespace

std::optional<text::Time> ParseInstant(std::string_view s) {
  const size_t n = s.size();
  if (n < 20 || n > 35) return text::ParseRFC3339(s);
  const char* const p = s.data();
  // YYYY-MM-DDTHH:MM:SS: the separators, then every other byte a digit,
  // eight bytes at a time.
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  constexpr uint64_t kSepA = uint64_t{0xFF} << 32 | uint64_t{0xFF} << 56;  // bytes 4 and 7
  constexpr uint64_t kSepB = uint64_t{0xFF} << 16 | uint64_t{0xFF} << 40;  // bytes 10 and 13
  constexpr uint64_t kWantA = uint64_t{'-'} << 32 | uint64_t{'-'} << 56;
  constexpr uint64_t kWantB = uint64_t{'T'} << 16 | uint64_t{':'} << 40;
  const auto allDigits = [](uint64_t w, uint64_t sep) {
    const uint64_t x = (w ^ 0x3030303030303030u) & ~sep;  // digits become 0..9
    return ((x + 0x7676767676767676u) & 0x8080808080808080u & ~sep) == 0 && (x & 0xF0F0F0F0F0F0F0F0u) == 0;
  };
  const auto d = [p](size_t i) { return static_cast<int>(static_cast<unsigned char>(p[i]) - '0'); };
  if ((a & kSepA) != kWantA || (b & kSepB) != kWantB || p[16] != ':' || !allDigits(a, kSepA) ||
      !allDigits(b, kSepB) || d(17) < 0 || d(17) > 9 || d(18) < 0 || d(18) > 9) {
    return text::ParseRFC3339(s);
  }
  const int year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
  const int month = d(5) * 10 + d(6);
  const int day = d(8) * 10 + d(9);
  const int hour = d(11) * 10 + d(12);
  const int minute = d(14) * 10 + d(15);
  const int second = d(17) * 10 + d(18);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;  // as the general parser judges the same fields
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (p[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (p[pos] - '0');
      ++digits;
      ++pos;
    }
    // Ten digits or more, or none: the general parser's.
    if (digits == 0 || digits > 9) return text::ParseRFC3339(s);
    static constexpr int32_t kScale[] = {1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    nsec *= kScale[digits];
  }
  int32_t offset = 0;
  if (n - pos == 1 && (p[pos] == 'Z' || p[pos] == 'z')) {
    offset = 0;
  } else if (n - pos == 6 && (p[pos] == '+' || p[pos] == '-') && p[pos + 3] == ':') {
    const int h1 = d(pos + 1), h2 = d(pos + 2), m1 = d(pos + 4), m2 = d(pos + 5);
    if (h1 < 0 || h1 > 9 || h2 < 0 || h2 > 9 || m1 < 0 || m1 > 9 || m2 < 0 || m2 > 9) return std::nullopt;
    const int oh = h1 * 10 + h2, om = m1 * 10 + m2;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (p[pos] == '-') offset = -offset;
  } else {
    return text::ParseRFC3339(s);
  }
  // Days since 1970-01-01 of the civil date (years 0 to 9999 here).
  const int y = year - (month <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  text::Time t;
  t.unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

ScanISA BestScanISA() { return cachedBestISA(); }

bool Supported(ScanISA isa) { return supported(isa); }

size_t ScanCanonicalLine(const char* p, const char* end, ScannedLine& out, const ScanOptions& options) {
  if (!options.shortWay) return 0;
  const char* after = scanCanonical(p, end, out, scannerFor(options.isa));
  if (after == nullptr || after == end || *after != '\n') return 0;
  return static_cast<size_t>(after - p);
}

bool ValueBetweenEnds(std::string_view line, std::string_view& value) {
  constexpr size_t kValueAt = kHead.size() + 4 + kToValue.size();
  const char* const p = line.data();
  const size_t n = line.size();
  if (n < kValueAt + kToDateTime.size() + kTail.size() ||
      std::memcmp(p + n - kTail.size(), kTail.data(), kTail.size()) != 0) {
    return false;
  }
  // The timestamp holds no quote: the one before it opens it. The same
  // longest timestamp as the short way reads, so that the two agree on
  // which lines they take.
  const char* const dq = p + n - kTail.size();
  const char* const floor = p + kValueAt + kToDateTime.size() - 1;
  const size_t room = std::min(static_cast<size_t>(dq - floor), kMaxDateTimeText);
  const char* open = static_cast<const char*>(::memrchr(dq - room, '"', room));
  if (open == nullptr) return false;
  const char* const valueEnd = open + 1 - kToDateTime.size();
  if (valueEnd < p + kValueAt || std::memcmp(valueEnd, kToDateTime.data(), kToDateTime.size()) != 0)
    return false;
  value = std::string_view(p + kValueAt, static_cast<size_t>(valueEnd - (p + kValueAt)));
  return true;
}

bool ScanLineEnds(std::string_view line, ScannedLine& out, const ScanOptions& options) {
  if (!options.shortWay) return false;
  const char* const p = line.data();
  const size_t n = line.size();
  std::string_view value;
  if (n < kHead.size() + 4 + kToValue.size() || std::memcmp(p, kHead.data(), kHead.size()) != 0 ||
      !lowerHex4(p + kHead.size()) ||
      std::memcmp(p + kHead.size() + 4, kToValue.data(), kToValue.size()) != 0 ||
      !ValueBetweenEnds(line, value)) {
    return false;
  }
  const char* const dt = value.data() + value.size() + kToDateTime.size();
  auto t = ParseInstant(std::string_view(dt, static_cast<size_t>(p + n - kTail.size() - dt)));
  if (!t) return false;
  out = ScannedLine{};
  out.id = std::string_view(p + kHead.size(), 4);
  out.value = value;
  out.valueEscaped = true;
  out.dateTime = *t;
  return true;
}

bool HasBareQuote(std::string_view raw) {
  const char* const b = raw.data();
  const char* const e = b + raw.size();
  for (const char* q = b;
       (q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(e - q)))) != nullptr; ++q) {
    const char* r = q;
    while (r > b && r[-1] == '\\') --r;
    if ((q - r) % 2 == 0) return true;
  }
  return false;
}

bool CheckLineEnds(std::string_view line, ScannedLine& out, const ScanOptions& options) {
  ScannedLine full;
  const char* e = line.data() + line.size();
  if (!options.shortWay || scanCanonical(line.data(), e, full, scannerFor(options.isa)) != e) return false;
  // The value's closing quote is the one ScanLineEnds took.
  if (full.value.data() + full.value.size() != out.value.data() + out.value.size()) return false;
  out = full;
  return true;
}

bool ValueReadsWhole(std::string_view line, const ScannedLine& ends, const ScanOptions& options) {
  constexpr size_t kValueAt = kHead.size() + 4 + kToValue.size();
  if (!options.shortWay || ends.value.data() != line.data() + kValueAt) return false;
  StringInfo value;
  const char* vq = scannerFor(options.isa)(line.data() + kValueAt, line.data() + line.size(), value);
  return vq == ends.value.data() + ends.value.size();
}

bool ScanLine(std::string_view line, ScannedLine& out, const ScanOptions& options) {
  if (options.shortWay) {
    const char* e = line.data() + line.size();
    if (scanCanonical(line.data(), e, out, scannerFor(options.isa)) == e) {
      out.exactFormat = true;
      return true;
    }
  }
  return ScanLineGeneral(line, out, options);
}

bool CanonicalText(std::string_view raw) {
  // Escapes are ASCII: the text is checked as plain text. The same rule as
  // DecodeRune (no stray continuation, overlong form, surrogate or code point
  // above U+10FFFF) with U+2028 and U+2029 refused too, written out in one
  // loop because a rewrite checks every value of the file this way.
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* const e = p + raw.size();
  const auto cont = [&](const unsigned char* q) { return q < e && (*q & 0xC0) == 0x80; };
  while (p < e) {
    while (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080u) break;
      p += 8;
    }
    while (p < e && *p < 0x80) ++p;
    if (p == e) break;
    const unsigned char c = *p;
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(p + 1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(p + 1) || !cont(p + 2)) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
      if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(p + 1) || !cont(p + 2) || !cont(p + 3)) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<Entry> DecodeLine(std::string_view line, const ScanOptions& options) {
  ScannedLine s;
  if (!ScanLine(line, s, options)) return std::nullopt;
  Entry e;
  e.ID = DecodeString(s.id, s.idEscaped);
  e.Value = DecodeString(s.value, s.valueEscaped);
  e.DateTime = s.dateTime;
  e.Pinned = s.pinned;
  e.Sync = std::string(s.sync);
  return e;
}

void AppendLine(std::string& out, const Entry& e) {
  out.append("{\"id\":");
  text::AppendJSONString(out, e.ID);
  out.append(",\"value\":");
  text::AppendJSONString(out, e.Value);
  out.append(",\"datetime\":\"");
  out.append(text::FormatRFC3339(e.DateTime));
  out.push_back('"');
  if (e.Pinned) out.append(",\"pinned\":true");
  if (!e.Sync.empty()) {
    out.append(",\"sync\":");
    text::AppendJSONString(out, e.Sync);
  }
  out.append("}\n");
}

std::string EncodeLine(const Entry& e) {
  std::string out;
  AppendLine(out, e);
  return out;
}

}  // namespace vup::database
