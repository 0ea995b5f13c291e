// The vector scanners of a JSON string's inside, one per instruction set.
#include "database/scanners.hpp"

#include <cstring>

#include "text/jsonstring.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vup::database::scan {
namespace {

inline int hex4(const char* p, bool& upper) { return text::Hex4(p, &upper); }

// Whether the encoder writes code point `cp` (from \uXXXX) as that escape.
bool canonicalUnicodeEscape(int cp) {
  if (cp < 0x20) return cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
  return cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
}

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
  static BodyMasks shape(const char* p) { return get(p); }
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
  static BodyMasks shape(const char* p) { return get(p); }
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
  // Quotes, backslashes and control bytes only.
  __attribute__((target("avx2"))) static BodyMasks shape(const char* p) {
    const __m256i ctl = _mm256_set1_epi8(0x1f);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    BodyMasks m;
    m.quote = eq(a, b, '"');
    m.backslash = eq(a, b, '\\');
    m.control = bits(_mm256_cmpeq_epi8(_mm256_max_epu8(a, ctl), ctl),
                     _mm256_cmpeq_epi8(_mm256_max_epu8(b, ctl), ctl));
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
  __attribute__((target("avx512bw"))) static BodyMasks shape(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    BodyMasks m;
    m.quote = eq(v, '"');
    m.backslash = eq(v, '\\');
    m.control = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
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

// ValueShape from block masks.
template <class M>
inline ValueShape shapeWith(const char* b, const char* e, bool wantWhole) {
  ValueShape out;
  uint64_t carry = 0;
  bool fine = true;  // no control byte, no bad escape so far
  char tail[64];
  for (const char* q = b;; q += 64) {
    const size_t avail = static_cast<size_t>(e - q);
    const char* blk = q;
    if (avail < 64) {
      // Padded with a byte that is no quote, backslash, control byte or
      // escape letter: its escaped bit tells whether the quote at e is.
      std::memcpy(tail, q, avail);
      std::memset(tail + avail, 'x', 64 - avail);
      blk = tail;
    }
    const uint64_t in = avail < 64 ? (uint64_t{1} << avail) - 1 : ~uint64_t{0};
    const BodyMasks m = M::shape(blk);
    uint64_t escaped = 0;
    if ((m.backslash | carry) != 0) escaped = escapedPositions(m.backslash, carry);
    if ((m.quote & ~escaped & in) != 0) {
      out.bare = true;
      return out;
    }
    if (wantWhole && fine) {
      if ((m.control & in) != 0) fine = false;
      // Escapes are few: each escaped byte is looked at on its own.
      bool canon = true;
      for (uint64_t x = escaped & in; x != 0 && fine; x &= x - 1) {
        const char* at = q + __builtin_ctzll(x);
        switch (*at) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            fine = checkU(at, e, canon);
            break;
          default:
            fine = false;
        }
      }
    }
    if (avail <= 64) {
      // The quote at e: escaped when the bit after the text is.
      const bool closingEscaped = avail < 64 ? ((escaped >> avail) & 1) != 0 : carry != 0;
      out.whole = wantWhole && fine && !closingEscaped;
      return out;
    }
  }
}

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

ValueShape shapePortable(const char* b, const char* e, bool w) { return shapeWith<PortableMasks>(b, e, w); }
#if defined(__x86_64__)
ValueShape shapeSSE2(const char* b, const char* e, bool w) { return shapeWith<SSE2Masks>(b, e, w); }
__attribute__((target("avx2"), flatten)) ValueShape shapeAVX2(const char* b, const char* e, bool w) {
  return shapeWith<AVX2Masks>(b, e, w);
}
__attribute__((target("avx512bw"), flatten)) ValueShape shapeAVX512(const char* b, const char* e, bool w) {
  return shapeWith<AVX512Masks>(b, e, w);
}
#endif

}  // namespace

ShapeScanner shapeScannerFor(ScanISA isa) {
  switch (isa) {
#if defined(__x86_64__)
    case ScanISA::kSSE2:
      return shapeSSE2;
    case ScanISA::kAVX2:
      return shapeAVX2;
    case ScanISA::kAVX512:
      return shapeAVX512;
#endif
    default:
      return shapePortable;
  }
}

bool lowerHex4(const char* p) {
  bool upper = false;
  return hex4(p, upper) >= 0 && !upper;
}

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

namespace {

ScanISA bestISA() {
  for (ScanISA isa : {ScanISA::kAVX512, ScanISA::kAVX2, ScanISA::kSSE2}) {
    if (supported(isa)) return isa;
  }
  return ScanISA::kPortable;
}

}  // namespace

ScanISA cachedBestISA() {
  static const ScanISA best = bestISA();
  return best;
}

}  // namespace vup::database::scan
