/*
 * Turns configuration text into settings in two steps. ParseObject has simdjson read the text and
 * copies each top-level member, in file order, into a JSONValue that owns its data; a nested array
 * or object is kept only as the name of its kind. Decode then walks those members over a copy of
 * the defaults, matching keys without regard to ASCII case and converting values through toInt,
 * toText or toDuration, while keepClipboard takes a bool as it is. The first failure in either
 * step ends the work and comes back in the Result.
 */
#include "config/jsonvalue.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "config/duration.hpp"
#include "config/jsonsyntax.hpp"
#include "config/number.hpp"
#include "text/text.hpp"

namespace vup::config {
namespace {

// Only ASCII letters fold; other bytes, UTF-8 sequences included, must match exactly. The size
// check comes first so that b[i] stays in range.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The cases follow the order of the alternatives in JSONValue, so the two must change together.
// For a composite the pointer leads into v itself and lasts only while v is alive and unchanged;
// cannotDecode copies it at once.
const char* kindName(const JSONValue& v) {
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "bool";
    case 2:
    case 3:
    case 4:
      return "number";
    case 5:
      return "string";
    default:
      return std::get<JSONComposite>(v).kind.c_str();
  }
}

Error cannotDecode(std::string_view key, std::string_view want, const JSONValue& v) {
  return Error("cannot decode '" + std::string(key) + "' as " + std::string(want) + ": unconvertible " +
               kindName(v));
}

Result<int64_t> toInt(std::string_view key, const JSONValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  // simdjson gives this type only to integers above the int64_t maximum, such as
  // 9223372036854775808, so none of them can fit.
  if (auto* u = std::get_if<uint64_t>(&v)) {
    return Fail("cannot decode '" + std::string(key) + "' as integer: " + std::to_string(*u) +
                " is out of range");
  }
  if (auto* d = std::get_if<double>(&v)) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    double t = std::trunc(*d);
    // The limits are -2^63, allowed, and 2^63, refused. The largest int64_t has no double of its
    // own and would round up to 2^63, hence the strict comparison. The negated form refuses NaN
    // too. Outside this range the cast below would be undefined.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
      return Fail("cannot decode '" + std::string(key) + "' as integer: number out of range");
    }
    return static_cast<int64_t>(t);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    // An empty text counts as 0 and does not reach ParseInt.
    if (s->empty()) return 0;
    auto n = ParseInt(*s);
    if (!n) return Fail("cannot parse '" + std::string(key) + "' as integer: " + n.error().Text());
    return *n;
  }
  return Fail(cannotDecode(key, "integer", v));
}

// Decimal notation, never an exponent, with the fewest digits that read back
// as the same number: 1e-07 gives "0.0000001", 1e+21 gives
// "1000000000000000000000".
std::string formatDouble(double d) {
  char buf[512];  // the longest, 5e-324, takes 326 bytes
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

// Scalars become text, so true gives "1" and 12 gives "12"; null and composites fail.
Result<std::string> toText(std::string_view key, const JSONValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "1" : "0");
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return formatDouble(*d);
  return Fail(cannotDecode(key, "string", v));
}

// A duration text ("30d"), or the number 0 (never).
Result<std::chrono::seconds> toDuration(std::string_view key, const JSONValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    auto d = ParseDuration(*s);
    if (!d) return Fail("cannot decode '" + std::string(key) + "': " + d.error().Text());
    return *d;
  }
  // 0.0 and -0.0 pass as well, since both compare equal to 0; every other number falls through to
  // the error. uint64_t needs no test because simdjson uses it only for values beyond int64_t.
  const bool zero = (std::holds_alternative<int64_t>(v) && std::get<int64_t>(v) == 0) ||
                    (std::holds_alternative<double>(v) && std::get<double>(v) == 0);
  if (zero) return std::chrono::seconds(0);
  return Fail("cannot decode '" + std::string(key) +
              "' as a duration: want a text such as \"30d\", \"12h\" or "
              "\"90m\", or 0 for never");
}

}  // namespace

// The list repeats the keys Decode compares against; a key added to one must be added to the
// other, or the two disagree about it.
bool IsKnownKey(std::string_view key) {
  for (const char* k : {"defaultLimit", "dbLocation", "maxEntrySize", "dedupe", "maxEntries", "maxAge",
                        "syncDir", "device", "clipboard", "keepClipboard"}) {
    if (equalFold(key, k)) return true;
  }
  return false;
}

namespace {

// value_unsafe skips simdjson's error check, which is valid here because the switch has already
// matched the type. Strings are copied out, since simdjson's views point into memory of the
// parser, which ParseObject destroys on return.
Result<JSONValue> convert(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return JSONValue{JSONNull{}};
    case element_type::BOOL:
      return JSONValue{bool(e.get_bool().value_unsafe())};
    case element_type::INT64:
      return JSONValue{int64_t(e.get_int64().value_unsafe())};
    case element_type::UINT64:
      return JSONValue{uint64_t(e.get_uint64().value_unsafe())};
    case element_type::DOUBLE:
      return JSONValue{double(e.get_double().value_unsafe())};
    case element_type::STRING:
      return JSONValue{std::string(e.get_string().value_unsafe())};
    case element_type::ARRAY:
      return JSONValue{JSONComposite{"array"}};
    case element_type::OBJECT:
      return JSONValue{JSONComposite{"object"}};
  }
  return JSONValue{JSONComposite{"value"}};
}

}  // namespace

Result<std::vector<Member>> ParseObject(const std::string& text, std::string_view path) {
  const std::string where = path.empty() ? std::string() : std::string(path) + ":";
  // The parser owns the parsed document, so it has to outlive doc, obj and the loop below.
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, so the text is copied into a buffer with spare
  // bytes behind it.
  simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  if (auto err = parser.parse(padded).get(doc); err) {
    // simdjson says what is wrong but not where: the line and column come
    // from a reading of our own, and its words with them.
    if (auto at = FindSyntaxError(text)) {
      return Fail(where + std::to_string(at->line) + ":" + std::to_string(at->column) + ": " + at->what);
    }
    // Reached when simdjson refuses a text in which FindSyntaxError finds nothing wrong, so there
    // is no position to give.
    return Fail(where + " " + simdjson::error_message(err));
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return Fail(where + " the top level is not a JSON object");
  std::vector<Member> out;
  for (auto field : obj) {
    auto v = convert(field.value);
    if (!v) return Fail(v.error());
    // Duplicate keys are all kept; Decode settles which one counts.
    out.push_back(Member{std::string(field.key), std::move(*v)});
  }
  return out;
}

// The changes go into a local copy, so a failure returns only the error and no half-filled Config.
// Conversion errors name the key as spelled here, not as the file spells it.
Result<Config> Decode(const std::vector<Member>& members, const Config& defaults) {
  Config c = defaults;
  for (const Member& m : members) {
    // The field stays as it stands, which may be the value of an earlier duplicate: maxAge "30d"
    // followed by maxAge null keeps "30d".
    if (std::holds_alternative<JSONNull>(m.value)) continue;
    if (equalFold(m.key, "defaultLimit")) {
      auto v = toInt("defaultLimit", m.value);
      if (!v) return Fail(v.error());
      c.DefaultLimit = *v;
    } else if (equalFold(m.key, "maxEntrySize")) {
      auto v = toInt("maxEntrySize", m.value);
      if (!v) return Fail(v.error());
      c.MaxEntrySize = *v;
    } else if (equalFold(m.key, "maxEntries")) {
      auto v = toInt("maxEntries", m.value);
      if (!v) return Fail(v.error());
      c.MaxEntries = *v;
    } else if (equalFold(m.key, "dedupe")) {
      auto v = toText("dedupe", m.value);
      if (!v) return Fail(v.error());
      // Unlike keys, values are compared with case: "All" is refused, and so is a number, which
      // toText has turned into digits.
      if (*v != "newest" && *v != "all") {
        return Fail(Error("invalid value " + text::Quote(*v) + " for dedupe: want \"newest\" or \"all\""));
      }
      c.Dedupe = *v;
    } else if (equalFold(m.key, "maxAge")) {
      auto v = toDuration("maxAge", m.value);
      if (!v) return Fail(v.error());
      c.MaxAge = *v;
    } else if (equalFold(m.key, "syncDir")) {
      auto v = toText("syncDir", m.value);
      if (!v) return Fail(v.error());
      c.SyncDir = *v;
    } else if (equalFold(m.key, "device")) {
      auto v = toText("device", m.value);
      if (!v) return Fail(v.error());
      c.Device = *v;
    } else if (equalFold(m.key, "clipboard")) {
      auto v = toText("clipboard", m.value);
      if (!v) return Fail(v.error());
      if (*v != "auto" && *v != "osc52") {
        return Fail(Error("invalid value " + text::Quote(*v) + " for clipboard: want \"auto\" or \"osc52\""));
      }
      c.Clipboard = *v;
    } else if (equalFold(m.key, "keepClipboard")) {
      // No loose conversion here: 1 and "true" are both refused.
      if (!std::holds_alternative<bool>(m.value)) {
        return Fail(cannotDecode("keepClipboard", "bool", m.value));
      }
      c.KeepClipboard = std::get<bool>(m.value);
    } else if (equalFold(m.key, "dbLocation")) {
      auto v = toText("dbLocation", m.value);
      if (!v) return Fail(v.error());
      c.DBLocation = *v;
    }
  }
  return c;
}

}  // namespace vup::config
