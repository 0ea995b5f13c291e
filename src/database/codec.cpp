#include "database/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "text/json.hpp"
#include "text/jsonstring.hpp"
#include "text/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vup::database {
namespace {

// Deepest nesting of arrays and objects a line may hold.
constexpr int kMaxDepth = 10000;

inline int hex4(const char* p, bool& upper) { return text::Hex4(p, &upper); }

bool lowerHex4(const char* p) {
  bool upper = false;
  return hex4(p, upper) >= 0 && !upper;
}

// Whether the encoder writes code point `cp` (from \uXXXX) as that escape.
bool canonicalUnicodeEscape(int cp) {
  if (cp < 0x20) return cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
  return cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
}

struct StringInfo {
  std::string_view raw;    // between the quotes
  bool escaped = false;    // DecodeString must run
  bool canonical = true;   // the encoder writes exactly this text...
  bool unchecked = false;  // ...if its non-ASCII bytes pass CanonicalText
};

// --- The short way's string scanner -------------------------------------
//
// The inside of a canonical line's value is checked with whole-block bit
// masks: 64 bytes give one bit each in masks of quotes, backslashes, control
// bytes, non-ASCII bytes and '<', '>', '&'. A block without a backslash (and
// not escaped into from the block before) needs nothing more. Otherwise the
// escaped positions come from the backslash mask by arithmetic (a backslash
// escapes the next byte when it stands at an even offset within its run of
// backslashes), and only the bytes at those positions are looked at, the
// four hex digits of a \u escape with them. The result is what
// the portable masks give for the same bytes.

struct BodyMasks {
  uint64_t quote = 0, backslash = 0, control = 0, high = 0, html = 0;
};

// The letters that may follow a backslash, for blocks with escapes: the
// ones of the escapes the encoder writes with two bytes, '/' (whose escape
// it never writes) and 'u'.
struct EscapeLetters {
  uint64_t plain = 0, slash = 0, u = 0;
};

// One byte at a time: for CPUs without vector units and as the reference.
struct PortableMasks {
  static BodyMasks get(const char* p) {
    BodyMasks m;
    for (int i = 0; i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      const uint64_t bit = uint64_t{1} << i;
      if (c == '"') m.quote |= bit;
      if (c == '\\') m.backslash |= bit;
      if (c < 0x20) m.control |= bit;
      if (c >= 0x80) m.high |= bit;
      if (c == '<' || c == '>' || c == '&') m.html |= bit;
    }
    return m;
  }
  static EscapeLetters letters(const char* p) {
    EscapeLetters l;
    for (int i = 0; i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      const uint64_t bit = uint64_t{1} << i;
      if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') l.plain |= bit;
      if (c == '/') l.slash |= bit;
      if (c == 'u') l.u |= bit;
    }
    return l;
  }
};

#if defined(__x86_64__)
struct SSE2Masks {
  static BodyMasks get(const char* p) {
    BodyMasks m;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1f),
                  lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits = [k](__m128i x) {
        return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(x))} << (16 * k);
      };
      m.quote |= bits(_mm_cmpeq_epi8(v, quote));
      m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
      m.control |= bits(_mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
      m.high |= bits(v);
      m.html |= bits(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp)));
    }
    return m;
  }
  static EscapeLetters letters(const char* p) {
    EscapeLetters l;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      const auto bits = [k](__m128i x) {
        return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(x))} << (16 * k);
      };
      const __m128i plain =
          _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\\')), _mm_or_si128(eq('b'), eq('f'))),
                       _mm_or_si128(_mm_or_si128(eq('n'), eq('r')), eq('t')));
      l.plain |= bits(plain);
      l.slash |= bits(eq('/'));
      l.u |= bits(eq('u'));
    }
    return l;
  }
};

struct AVX2Masks {
  __attribute__((target("avx2"))) static uint64_t bits(__m256i lo, __m256i hi) {
    return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
  }
  __attribute__((target("avx2"))) static uint64_t eq(__m256i a, __m256i b, char c) {
    const __m256i x = _mm256_set1_epi8(c);
    return bits(_mm256_cmpeq_epi8(a, x), _mm256_cmpeq_epi8(b, x));
  }
  __attribute__((target("avx2"))) static BodyMasks get(const char* p) {
    const __m256i ctl = _mm256_set1_epi8(0x1f);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    BodyMasks m;
    m.quote = eq(a, b, '"');
    m.backslash = eq(a, b, '\\');
    m.control = bits(_mm256_cmpeq_epi8(_mm256_max_epu8(a, ctl), ctl),
                     _mm256_cmpeq_epi8(_mm256_max_epu8(b, ctl), ctl));
    m.high = bits(a, b);
    m.html = eq(a, b, '<') | eq(a, b, '>') | eq(a, b, '&');
    return m;
  }
  __attribute__((target("avx2"))) static EscapeLetters letters(const char* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    EscapeLetters l;
    l.plain = eq(a, b, '"') | eq(a, b, '\\') | eq(a, b, 'b') | eq(a, b, 'f') | eq(a, b, 'n') | eq(a, b, 'r') |
              eq(a, b, 't');
    l.slash = eq(a, b, '/');
    l.u = eq(a, b, 'u');
    return l;
  }
};

struct AVX512Masks {
  __attribute__((target("avx512bw"))) static uint64_t eq(__m512i v, char c) {
    return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
  }
  __attribute__((target("avx512bw"))) static BodyMasks get(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    BodyMasks m;
    m.quote = eq(v, '"');
    m.backslash = eq(v, '\\');
    m.control = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
    m.high = _mm512_movepi8_mask(v);
    m.html = eq(v, '<') | eq(v, '>') | eq(v, '&');
    return m;
  }
  __attribute__((target("avx512bw"))) static EscapeLetters letters(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    EscapeLetters l;
    l.plain = eq(v, '"') | eq(v, '\\') | eq(v, 'b') | eq(v, 'f') | eq(v, 'n') | eq(v, 'r') | eq(v, 't');
    l.slash = eq(v, '/');
    l.u = eq(v, 'u');
    return l;
  }
};
#endif

// The positions that a backslash escapes within one block, given the
// backslash mask and whether the block's first byte is escaped (`carry`).
// Sets `carry` for the next block.
inline uint64_t escapedPositions(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555;
  // An escaped backslash escapes nothing; runs are counted after it.
  const uint64_t bs = backslash & ~carry;
  const uint64_t starts = bs & ~(bs << 1);
  // Adding a run's first bit clears the run: what is left are the runs that
  // start at an odd position.
  const uint64_t evenRuns = bs & ~(bs + (starts & kEven));
  const uint64_t oddRuns = bs & ~evenRuns;
  const uint64_t escapers = (evenRuns & kEven) | (oddRuns & ~kEven);
  const uint64_t escaped = escapers << 1 | carry;
  carry = escapers >> 63;
  return escaped;
}

inline uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The \u escape whose letter is at `at` (before `e`): false when its four
// hex digits are cut off or not hex digits; clears `canon` for one the
// encoder never writes.
inline bool checkU(const char* at, const char* e, bool& canon) {
  if (e - at < 5) return false;
  // \u003c, \u003e and \u0026 are what the encoder writes most.
  static const uint32_t kLT = load4("003c"), kGT = load4("003e"), kAmp = load4("0026");
  const uint32_t d = load4(at + 1);
  if (d == kLT || d == kGT || d == kAmp) return true;
  bool upper = false;
  const int cp = hex4(at + 1, upper);
  if (cp < 0) return false;
  if (upper || !canonicalUnicodeEscape(cp)) canon = false;
  return true;
}

// Scans the inside of a JSON string from `q` (just after its opening quote)
// to its closing quote, which it returns; nullptr when the string is cut off
// or holds a control byte or a bad escape. Sets the flags of `s` (not raw).
// Block masks come from M.
template <class M>
inline const char* scanBodyWith(const char* q, const char* e, StringInfo& s) {
  uint64_t carry = 0, high = 0, html = 0;
  bool canon = true, escapes = false;
  char tail[64];
  for (;;) {
    const size_t avail = static_cast<size_t>(e - q);
    const char* blk = q;
    if (avail < 64) {
      // The last bytes of the buffer, padded with a byte that is no quote,
      // backslash or escape letter.
      std::memcpy(tail, q, avail);
      std::memset(tail + avail, 'x', 64 - avail);
      blk = tail;
    }
    const BodyMasks m = M::get(blk);
    uint64_t closing, before;
    if ((m.backslash | carry) == 0) {
      closing = m.quote;
      before = closing != 0 ? (closing & (0 - closing)) - 1 : ~uint64_t{0};
      if ((m.control & before) != 0) return nullptr;
    } else {
      const uint64_t escaped = escapedPositions(m.backslash, carry);
      closing = m.quote & ~escaped;
      before = closing != 0 ? (closing & (0 - closing)) - 1 : ~uint64_t{0};
      if ((m.control & before) != 0) return nullptr;
      escapes |= (m.backslash & before) != 0;
      if (const uint64_t esc = escaped & before; esc != 0) {
        // Past the buffer's end the padding is read, which is no escape
        // letter.
        const EscapeLetters l = M::letters(blk);
        if ((esc & ~(l.plain | l.slash | l.u)) != 0) return nullptr;
        if ((esc & l.slash) != 0) canon = false;
        for (uint64_t x = esc & l.u; x != 0; x &= x - 1) {
          if (!checkU(q + __builtin_ctzll(x), e, canon)) return nullptr;
        }
      }
    }
    high |= m.high & before;
    html |= m.html & before;
    if (closing != 0) {
      q += __builtin_ctzll(closing);
      break;
    }
    if (avail <= 64) return nullptr;  // cut off
    q += 64;
  }
  s.escaped = escapes || high != 0;
  s.canonical = canon && html == 0;
  s.unchecked = high != 0;
  return q;
}

using BodyScanner = const char* (*)(const char*, const char*, StringInfo&);

const char* scanBodyPortable(const char* q, const char* e, StringInfo& s) {
  return scanBodyWith<PortableMasks>(q, e, s);
}
#if defined(__x86_64__)
const char* scanBodySSE2(const char* q, const char* e, StringInfo& s) {
  return scanBodyWith<SSE2Masks>(q, e, s);
}
__attribute__((target("avx2"), flatten)) const char* scanBodyAVX2(const char* q, const char* e,
                                                                  StringInfo& s) {
  return scanBodyWith<AVX2Masks>(q, e, s);
}
__attribute__((target("avx512bw"), flatten)) const char* scanBodyAVX512(const char* q, const char* e,
                                                                        StringInfo& s) {
  return scanBodyWith<AVX512Masks>(q, e, s);
}
#endif

bool supported(ScanISA isa) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (isa) {
    case ScanISA::kPortable:
    case ScanISA::kSSE2:
      return true;
    case ScanISA::kAVX2:
      return __builtin_cpu_supports("avx2");
    case ScanISA::kAVX512:
      return __builtin_cpu_supports("avx512bw");
  }
  return false;
#else
  return isa == ScanISA::kPortable;
#endif
}

BodyScanner scannerFor(ScanISA isa) {
  switch (isa) {
#if defined(__x86_64__)
    case ScanISA::kSSE2:
      return scanBodySSE2;
    case ScanISA::kAVX2:
      return scanBodyAVX2;
    case ScanISA::kAVX512:
      return scanBodyAVX512;
#endif
    default:
      return scanBodyPortable;
  }
}

ScanISA bestISA() {
  for (ScanISA isa : {ScanISA::kAVX512, ScanISA::kAVX2, ScanISA::kSSE2}) {
    if (supported(isa)) return isa;
  }
  return ScanISA::kPortable;
}

ScanISA cachedBestISA() {
  static const ScanISA best = bestISA();
  return best;
}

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
        if (ps.literal("true")) {
          out.pinned = true;
        } else {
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
  auto t = text::ParseRFC3339(dtRaw);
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

ScanISA BestScanISA() { return cachedBestISA(); }

bool Supported(ScanISA isa) { return supported(isa); }

size_t ScanCanonicalLine(const char* p, const char* end, ScannedLine& out, const ScanOptions& options) {
  if (!options.shortWay) return 0;
  const char* after = scanCanonical(p, end, out, scannerFor(options.isa));
  if (after == nullptr || after == end || *after != '\n') return 0;
  return static_cast<size_t>(after - p);
}

bool ScanLineEnds(std::string_view line, ScannedLine& out, const ScanOptions& options) {
  if (!options.shortWay) return false;
  constexpr size_t kValueAt = kHead.size() + 4 + kToValue.size();
  const char* const p = line.data();
  const size_t n = line.size();
  if (n < kValueAt + kToDateTime.size() + kTail.size() || std::memcmp(p, kHead.data(), kHead.size()) != 0 ||
      !lowerHex4(p + kHead.size()) ||
      std::memcmp(p + kHead.size() + 4, kToValue.data(), kToValue.size()) != 0 ||
      std::memcmp(p + n - kTail.size(), kTail.data(), kTail.size()) != 0) {
    return false;
  }
  // The timestamp holds no quote: the one before it opens it.
  const char* const dq = p + n - kTail.size();
  const char* const floor = p + kValueAt + kToDateTime.size() - 1;
  // The same longest timestamp as the short way reads, so that the two
  // agree on which lines they take.
  const size_t room = std::min(static_cast<size_t>(dq - floor), kMaxDateTimeText);
  const char* open = static_cast<const char*>(::memrchr(dq - room, '"', room));
  if (open == nullptr) return false;
  const char* const dt = open + 1;
  const char* const valueEnd = dt - kToDateTime.size();
  if (valueEnd < p + kValueAt || std::memcmp(valueEnd, kToDateTime.data(), kToDateTime.size()) != 0)
    return false;
  auto t = text::ParseRFC3339(std::string_view(dt, static_cast<size_t>(dq - dt)));
  if (!t) return false;
  out = ScannedLine{};
  out.id = std::string_view(p + kHead.size(), 4);
  out.value = std::string_view(p + kValueAt, static_cast<size_t>(valueEnd - (p + kValueAt)));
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
