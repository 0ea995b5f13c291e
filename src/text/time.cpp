/*
 * Converts between an instant, kept as UTC seconds with a zone offset, and its calendar text,
 * using its own Gregorian arithmetic and not the system's time zone. Formatting adds the offset to
 * the seconds and splits the sum with civilFromUnix; parsing checks the fields, counts days with
 * daysFromCivil and subtracts the offset again. The two conversions are inverses that share the
 * shift 719468, so they have to change together.
 */
#include "text/time.hpp"

#include <cstdio>

namespace vup::text {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the March-based year: (153 * mp + 2) / 5 gives 0, 31, 61, 92 as the days before
  // March, April, May and June.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil civilFromUnix(int64_t secs) {
  int64_t days = secs / kSecondsPerDay;
  int64_t rem = secs % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 second becomes day -1
  // with 86399 left, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is 146096
  // - 100 + 4 - 1 = 145999, year 399; without the last term it would be 400, outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 is March, so 10 and 11 are January and February, which belong to the next calendar year.
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// `v` must be 0 to 99 for both characters to be digits.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Parses s[pos, pos+n) as decimal digits within [lo, hi].
bool digits(std::string_view s, size_t pos, size_t n, int lo, int hi, int& out) {
  // There is no bounds check here, so the caller must ensure that pos + n fits; `out` is set only
  // on success.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  const Civil c = civilFromUnix(t.unix + t.offset);
  // The longest text takes 44 bytes: a sign, a 12-digit year, 15 for the other date and time
  // fields, 10 for the fraction and 6 for the offset.
  char buf[48];
  char* p = buf;
  int64_t y = c.year;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y > 9999) {
    // Years beyond four digits cannot come from ParseRFC3339; print them whole.
    const std::string ys = std::to_string(y);
    for (char ch : ys) *p++ = ch;
  } else {
    const int yi = static_cast<int>(y);
    put2(p, yi / 100);
    put2(p + 2, yi % 100);
    p += 4;
  }
  *p++ = '-';
  put2(p, c.month);
  p += 2;
  *p++ = '-';
  put2(p, c.day);
  p += 2;
  *p++ = 'T';
  put2(p, c.hour);
  p += 2;
  *p++ = ':';
  put2(p, c.minute);
  p += 2;
  *p++ = ':';
  put2(p, c.second);
  p += 2;
  if (t.nsec != 0) {
    char frac[9];
    int32_t ns = t.nsec;
    // Filled from the right to keep leading zeros: 50000000 ns becomes "050000000", then ".05"
    // once trimmed.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = frac[i];
  }
  // The offset is written in whole minutes; seconds of an offset are dropped.
  const int32_t offMin = t.offset / 60;
  if (offMin == 0) {
    *p++ = 'Z';
  } else {
    int32_t m = offMin;
    if (m < 0) {
      *p++ = '-';
      m = -m;
    } else {
      *p++ = '+';
    }
    put2(p, m / 60 % 100);
    p += 2;
    *p++ = ':';
    put2(p, m % 60);
    p += 2;
  }
  return std::string(buf, p);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  // 19 characters of date and time and at least a "Z"; the fixed indexes below rely on this.
  if (s.size() < 20) return std::nullopt;
  // YYYY-MM-DDTHH:MM:SS: separators, then digits, each field in range.
  const auto d = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0'); };
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (d(i) > 9) return std::nullopt;
  }
  const int year = static_cast<int>(d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3));
  const int month = static_cast<int>(d(5) * 10 + d(6));
  const int day = static_cast<int>(d(8) * 10 + d(9));
  const int hour = static_cast<int>(d(11) * 10 + d(12));
  const int minute = static_cast<int>(d(14) * 10 + d(15));
  const int second = static_cast<int>(d(17) * 10 + d(18));
  // The month is tested before daysIn uses it as a table index. A leap second, :60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nsec = 0;
  // A point without a digit after it is not consumed, so the zone check refuses it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read and ignored.
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (int i = n; i < 9; ++i) nsec *= 10;
  }
  const std::string_view zone = s.substr(pos);
  int32_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    // The length is tested first because `digits` and the indexes read without checks; it also
    // refuses text after the offset.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, 0, 23, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, 0, 59, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  Time t;
  const int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus the offset is UTC: 09:05 at +01:00 is 08:05Z.
  t.unix = local - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

std::string FormatShort(const Time& t) {
  const Civil c = civilFromUnix(t.unix + t.offset);
  char buf[12];
  put2(buf, c.month);
  buf[2] = '/';
  put2(buf + 3, c.day);
  buf[5] = ' ';
  put2(buf + 6, c.hour);
  buf[8] = ':';
  put2(buf + 9, c.minute);
  // The buffer has no terminator, so the length is passed.
  return std::string(buf, 11);
}

std::string FormatDateTime(const Time& t) {
  const Civil c = civilFromUnix(t.unix + t.offset);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

}  // namespace vup::text
