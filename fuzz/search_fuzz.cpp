// The search on stored text against decoding and lower-casing: the first
// byte splits the input into a query and a text, read as the inside of a
// JSON string or as plain text. Whenever StoredMatcher answers, its answer
// is whether the lower-cased decoded text holds the lower-cased query.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "search/search.hpp"
#include "search/stored.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = (data[0] >> 1) % 16;
  if (split > rest.size()) return 0;
  const bool json = (data[0] & 1) != 0;
  const std::string needle = vup::search::Lower(rest.substr(0, split));
  const std::string_view text = rest.substr(split);
  const vup::search::StoredMatcher m(needle);
  if (needle.empty() || !m.Usable()) return 0;
  const auto answer = m.Match(text, json);
  if (answer == vup::search::StoredMatcher::Answer::kUndecided) {
    FUZZ_CHECK(json, text);
    return 0;
  }
  std::string buf;
  const std::string_view lower =
      json ? vup::search::LowerJSONInto(text, buf) : vup::search::LowerInto(text, buf);
  const bool holds = lower.find(needle) != std::string_view::npos;
  FUZZ_CHECK(holds == (answer == vup::search::StoredMatcher::Answer::kYes),
             std::string(needle) + " in " + std::string(text));
  return 0;
}
