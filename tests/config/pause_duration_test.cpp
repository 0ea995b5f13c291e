// The durations `vup service pause --for` takes: one or more whole numbers,
// each followed by its unit, added up; and the reason given for a text that
// is none, which the command prints after the flag's name.
#include <gtest/gtest.h>

#include "config/duration.hpp"

namespace vup::config {
namespace {

TEST(PauseDuration, ReadsNumbersWithTheirUnits) {
  const struct {
    std::string text;
    int64_t seconds;  // 0: refused
    std::string why = "";
  } cases[] = {
      {"30s", 30},
      {"90m", 5400},
      {"12h", 43200},
      {"30d", 2592000},
      {"1h30m", 5400},
      {"36500d", int64_t{36500} * 86400},
      {"0s", 0, "must be more than 0"},
      {"30", 0, "missing unit (s, m, h or d) after 30"},
      {"2w", 0, "unknown unit \"w\" (use s, m, h or d)"},
      {"", 0, "empty"},
      {"1.5h", 0, "unknown unit \".\" (use s, m, h or d)"},
      {"h", 0, "expected a number at \"h\""},
      {"1dh", 0, "expected a number at \"h\""},
      {"99999999999999999999d", 0, "too long"},
      {"36501d", 0, "too long"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text, DurationForm::kSum);
    if (c.seconds == 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.why) << c.text;
    } else {
      EXPECT_EQ(got.value_or(std::chrono::seconds(-1)).count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace vup::config
