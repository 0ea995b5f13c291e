// The configuration decode: the text of config.json through the parser and
// the decoder into a Config.
//
// Any text: no crash; a parse or decode failure is an error with a text; a
// success has the defaults for the keys the text lacks. Besides, a location
// written by the first-run writer (EscapeJSONString) for any bytes decodes back to
// those bytes (invalid UTF-8 as U+FFFD), and an integer written as a JSON
// number, or as a decimal text, decodes to itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/jsonvalue.hpp"
#include "fuzz_support.hpp"
#include "text/json.hpp"

namespace {

using vup::config::Config;

Config defaults() {
  Config c;
  c.DefaultLimit = 20;
  c.DBLocation = "/home/fuzz/.vup.db";
  c.MaxEntrySize = 0;
  return c;
}

vup::Result<Config> decodeText(const std::string& text) {
  auto members = vup::config::ParseObject(text);
  if (!members) return vup::Fail(members.error());
  return vup::config::Decode(*members, defaults());
}

bool mentions(std::string_view text, std::string_view lowerKey) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower.find(lowerKey) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (mode == 0) {
    auto got = decodeText(rest);
    if (!got) {
      FUZZ_CHECK(!got.error().Text().empty(), rest);
      return 0;
    }
    // A key that does not occur (in any case, escapes aside) keeps its default.
    const bool escapes = rest.find('\\') != std::string::npos;
    if (!escapes && !mentions(rest, "defaultlimit")) FUZZ_CHECK(got->DefaultLimit == 20, rest);
    if (!escapes && !mentions(rest, "maxentrysize")) FUZZ_CHECK(got->MaxEntrySize == 0, rest);
    if (!escapes && !mentions(rest, "dblocation")) FUZZ_CHECK(got->DBLocation == defaults().DBLocation, rest);
    // Decoding is a function of the text.
    auto again = decodeText(rest);
    FUZZ_CHECK(again && again->DefaultLimit == got->DefaultLimit &&
                   again->MaxEntrySize == got->MaxEntrySize && again->DBLocation == got->DBLocation,
               rest);
    return 0;
  }

  if (mode == 1) {
    const std::string text = "{\n  \"dblocation\": " + vup::text::EscapeJSONString(rest) + "\n}";
    auto got = decodeText(text);
    FUZZ_CHECK(got.has_value(), text);
    FUZZ_CHECK(got->DBLocation == vup::fuzz::Sanitized(rest), text);
    return 0;
  }

  if (rest.size() < 8) return 0;
  int64_t n;
  std::memcpy(&n, rest.data(), 8);
  // Doubles hold integers exactly only up to 2^53.
  const int64_t small = n % (int64_t{1} << 53);
  const std::string asNumber = "{\"DefaultLimit\": " + std::to_string(small) + "}";
  auto got = decodeText(asNumber);
  FUZZ_CHECK(got && got->DefaultLimit == small, asNumber);
  const std::string asText = "{\"maxEntrySize\": \"" + std::to_string(n < 0 ? n : n / 10 + 1) + "\"}";
  got = decodeText(asText);
  FUZZ_CHECK(got && got->MaxEntrySize == (n < 0 ? n : n / 10 + 1), asText);
  return 0;
}
