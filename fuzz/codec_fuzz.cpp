// One history line: DecodeLine and EncodeLine.
//
// Two modes, picked by the first byte:
//  - line: any bytes are decoded. A decoded entry has valid UTF-8 text; its
//    encoding is one line that decodes to the same entry; a line that
//    ScanLine calls canonical (after CanonicalText, where it asks for that)
//    is exactly what EncodeLine writes. Reading the line from its two ends
//    and checking it later agrees with the short way.
//  - entry: the bytes make an Entry (any ID and value bytes, a time between
//    the years 1 and 9999, Pinned and Sync or not). EncodeLine must write what the file format says,
//    byte for byte (an independent encoder below), and decoding it gives the
//    entry back, invalid UTF-8 as U+FFFD.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "database/codec.hpp"
#include "fuzz_support.hpp"
#include "text/time.hpp"

namespace {

using vup::database::Entry;
namespace fz = vup::fuzz;

// The file format's string escaping, written from its rules.
std::string refQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const size_t n = fz::ValidRuneLen(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (n == 3 && s.substr(0, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (n == 3 && s.substr(0, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else if (n > 1) {
      out.append(s.substr(0, n));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string refLine(const Entry& e) {
  return "{\"id\":" + refQuote(e.ID) + ",\"value\":" + refQuote(e.Value) + ",\"datetime\":\"" +
         vup::text::FormatRFC3339(e.DateTime) + "\"" + (e.Pinned ? ",\"pinned\":true" : "") +
         (e.Sync.empty() ? "" : ",\"sync\":\"" + e.Sync + "\"") + "}\n";
}

bool sameTime(const vup::text::Time& a, const vup::text::Time& b) {
  return a.unix == b.unix && a.nsec == b.nsec && a.offset == b.offset;
}

void checkDecodesBack(const Entry& e, const std::string& line) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n', line);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);  // one line, whatever the value
  auto back = vup::database::DecodeLine(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(back.has_value(), line);
  FUZZ_CHECK(back->ID == fz::Sanitized(e.ID), line);
  FUZZ_CHECK(back->Value == fz::Sanitized(e.Value), line);
  FUZZ_CHECK(sameTime(back->DateTime, e.DateTime), line);
  FUZZ_CHECK(back->Pinned == e.Pinned && back->Sync == e.Sync, line);
}

// Reading a line from its ends and checking it later gives what the short
// way gives, and a refused line without a bare quote is no entry.
void checkEnds(std::string_view line) {
  namespace db = vup::database;
  // The store hands these readers single lines.
  if (line.find('\n') != std::string_view::npos) return;
  const std::string withFeed = std::string(line) + "\n";
  db::ScannedLine shortWay, ends;
  const bool viaShortWay =
      db::ScanCanonicalLine(withFeed.data(), withFeed.data() + withFeed.size(), shortWay) > 0;
  const bool endsRead = db::ScanLineEnds(line, ends);
  if (viaShortWay)
    FUZZ_CHECK(endsRead && ends.id == shortWay.id && ends.dateTime.Equal(shortWay.dateTime), line);
  if (!endsRead) return;
  const bool bare = db::HasBareQuote(ends.value);
  const bool checked = db::CheckLineEnds(line, ends);
  FUZZ_CHECK(checked == viaShortWay, line);
  if (checked) {
    FUZZ_CHECK(!bare && ends.value == shortWay.value && ends.valueEscaped == shortWay.valueEscaped &&
                   ends.canonical == shortWay.canonical && ends.needsTextCheck == shortWay.needsTextCheck,
               line);
  } else if (!bare) {
    // What the store then relies on: the general reading gives no entry, or
    // one with the ID and time the ends gave.
    db::ScannedLine general;
    if (db::ScanLineGeneral(line, general)) {
      FUZZ_CHECK(!general.idEscaped && general.id == ends.id && general.dateTime.Equal(ends.dateTime) &&
                     general.dateTime.offset == ends.dateTime.offset,
                 line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) == 0) {
    auto e = vup::database::DecodeLine(rest);
    vup::database::ScannedLine scanned;
    const bool scannedOk = vup::database::ScanLine(rest, scanned);
    FUZZ_CHECK(scannedOk == e.has_value(), rest);
    checkEnds(rest);
    if (!e) return 0;
    FUZZ_CHECK(fz::IsValidUTF8(e->ID) && fz::IsValidUTF8(e->Value), rest);
    const std::string line = vup::database::EncodeLine(*e);
    FUZZ_CHECK(line == refLine(*e), line);
    checkDecodesBack(*e, line);
    const bool exact =
        scanned.canonical && (!scanned.needsTextCheck || (vup::database::CanonicalText(scanned.id) &&
                                                          vup::database::CanonicalText(scanned.value)));
    if (exact) FUZZ_CHECK(line == std::string(rest) + "\n", rest);
    return 0;
  }

  // Entry mode: 12 bytes of time, one byte splitting the rest into ID and value.
  if (rest.size() < 13) return 0;
  uint64_t a;
  uint32_t b;
  std::memcpy(&a, rest.data(), 8);
  std::memcpy(&b, rest.data() + 8, 4);
  const size_t split = static_cast<unsigned char>(rest[12]);
  std::string_view body = rest.substr(13);
  Entry e;
  const size_t idLen = split < body.size() ? split % 8 : 0;
  e.ID = std::string(body.substr(0, idLen));
  e.Value = std::string(body.substr(idLen));
  const int64_t lo = vup::text::Time::kZeroUnix + 86400;
  const int64_t hi = 253402300799 - 86400;
  e.DateTime.unix = lo + static_cast<int64_t>(a % static_cast<uint64_t>(hi - lo));
  e.DateTime.nsec = (b & 1) ? 0 : static_cast<int32_t>((b >> 1) % 1000000000u);
  e.DateTime.offset = static_cast<int32_t>(static_cast<int32_t>((a >> 40) % 2879) - 1439) * 60;
  // The optional members, from two bits of the time's bytes.
  e.Pinned = (b & 2) != 0;
  if ((b & 4) != 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) e.Sync += kHex[(a >> (i % 16)) & 15];
  }
  const std::string line = vup::database::EncodeLine(e);
  FUZZ_CHECK(line == refLine(e), line + " wanted " + refLine(e));
  std::string appended = "x";
  vup::database::AppendLine(appended, e);
  FUZZ_CHECK(appended == "x" + line, appended);
  checkDecodesBack(e, line);
  return 0;
}
