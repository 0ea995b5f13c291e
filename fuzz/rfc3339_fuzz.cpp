// RFC 3339 text: what the history file's "datetime" holds.
//
// Two modes, picked by the first byte:
//  - text: any bytes go to ParseRFC3339. What it accepts must be well-formed
//    (checked by an independent reading below) and give the instant that
//    reading computes; every well-formed text must be accepted; the text
//    FormatRFC3339 makes of the result parses back to the same instant and
//    offset, and formatting again is stable.
//  - value: the bytes make a Time between the years 1 and 9999 with a whole-
//    minute offset; formatting and parsing it must give it back exactly.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "text/time.hpp"

namespace {

using vup::text::Time;

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct Reading {
  Time t;
  bool strict = true;  // 'T', 'Z' upper case and at most 9 fraction digits
};

// The independent reading: nullopt when `s` is not an RFC 3339 date-time.
std::optional<Reading> refParse(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  Reading r;
  r.strict = s[10] == 'T';
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1 || D > mdays[M - 1] + (M == 2 && leap(Y) ? 1 : 0) || h > 23 || m > 59 ||
      sec > 59)
    return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nsec = nsec * 10 + (s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0) return std::nullopt;
    if (n > 9) r.strict = false;
    for (size_t k = n; k < 9; ++k) nsec *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    if (s[i] == 'z') r.strict = false;
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  r.t.unix = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
             m * 60 + sec - offset;
  r.t.nsec = static_cast<int32_t>(nsec);
  r.t.offset = offset;
  return r;
}

bool same(const Time& a, const Time& b) {
  return a.unix == b.unix && a.nsec == b.nsec && a.offset == b.offset;
}

void checkRoundTrip(const Time& t) {
  const std::string text = vup::text::FormatRFC3339(t);
  auto ref = refParse(text);
  FUZZ_CHECK(ref && ref->strict, text);  // the writer makes strict RFC 3339
  FUZZ_CHECK(same(ref->t, t), text);     // ... naming the very instant
  if (t.nsec == 0) FUZZ_CHECK(text.find('.') == std::string::npos, text);
  if (t.nsec != 0) FUZZ_CHECK(text[text.find_first_of("Z+-", 19) - 1] != '0', text);
  FUZZ_CHECK((t.offset == 0) == (text.back() == 'Z'), text);
  auto back = vup::text::ParseRFC3339(text);
  FUZZ_CHECK(back && same(*back, t), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool valueMode = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (valueMode) {
    if (rest.size() < 14) return 0;
    uint64_t a, b;
    uint16_t c;
    std::memcpy(&a, rest.data(), 8);
    std::memcpy(&b, rest.data() + 8, 4);
    std::memcpy(&c, rest.data() + 12, 2);
    b &= 0xffffffffu;
    // Keep the wall clock of every offset within the years 1..9999.
    const int64_t lo = Time::kZeroUnix + 86400;
    const int64_t hi = 253402300799 - 86400;
    Time t;
    t.unix = lo + static_cast<int64_t>(a % static_cast<uint64_t>(hi - lo));
    t.nsec = static_cast<int32_t>(b % 1000000000u);
    if (c & 0x8000) t.nsec = 0;
    t.offset = (static_cast<int32_t>(c % (2 * 1440 - 1)) - 1439) * 60;
    checkRoundTrip(t);
    return 0;
  }

  auto got = vup::text::ParseRFC3339(rest);
  auto ref = refParse(rest);
  if (got) {
    FUZZ_CHECK(ref.has_value(), rest);  // nothing malformed is accepted
    FUZZ_CHECK(got->nsec >= 0 && got->nsec < 1000000000, rest);
    FUZZ_CHECK(same(*got, ref->t), rest);
    checkRoundTrip(*got);
  } else {
    FUZZ_CHECK(!(ref && ref->strict), rest);  // nothing well-formed is refused
  }
  return 0;
}
