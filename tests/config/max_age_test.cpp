// "maxAge", the age beyond which the monitor removes entries, and the
// durations it is written in; and what `vup doctor` is told of the file.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/duration.hpp"
#include "config/paths.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

using namespace std::chrono_literals;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// The returned function refers to home and does not copy it, so the TempDir must outlive it.
Getenv homeEnv(const TempDir& home) {
  return [&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  };
}

Result<Config> loadWith(const TempDir& home, const std::string& text) {
  EXPECT_TRUE(MkdirAll(home / ".config/vup", 0755));
  WriteFile(home / ".config/vup/config.json", text);
  return Load(homeEnv(home));
}

// A bare "0" is the one number accepted without a unit. Leading zeros do not mean octal here:
// "007h" is seven hours.
TEST(Duration, ReadsAWholeNumberAndOneUnit) {
  struct Case {
    std::string text;
    std::chrono::seconds want;
  } cases[] = {
      {"30d", 30 * 24h}, {"12h", 12h}, {"90m", 90min}, {"45s", 45s},
      {"0", 0s},         {"0d", 0s},   {"007h", 7h},   {"36500d", 36500 * 24h},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// The reason depends on where reading stops. Without a leading digit, as in "-1d", there is no
// number; in "1.5h" the number ends at the point and the rest is no unit. Units are lower case and
// follow the number directly, so "30D" and "30 d" fail. The row of 23 digits must be refused as
// too long and not wrap around to a small value.
TEST(Duration, RefusesWhatItCannotRead) {
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "want a whole number and a unit"},
      {"d", "want a whole number and a unit"},
      {"-1d", "want a whole number and a unit"},
      {"1.5h", "unknown unit"},
      {"30", "the unit is missing"},
      {"30 d", "unknown unit"},
      {"30D", "unknown unit"},
      {"2w", "unknown unit"},
      {"1dh", "unknown unit"},
      {"36601d", "longer than 100 years"},
      {"99999999999999999999999s", "longer than 100 years"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(d.error().Text().find(c.why), std::string::npos) << c.text << ": " << d.error().Text();
  }
}

TEST(Duration, FormatsInTheLargestUnitThatDividesIt) {
  // 48h is a whole number of days and becomes "2d", while 36h is not and stays in hours. Likewise
  // 61s does not divide into minutes.
  for (const auto& [d, text] : std::vector<std::pair<std::chrono::seconds, std::string>>{
           {0s, "0"}, {48h, "2d"}, {36h, "36h"}, {90min, "90m"}, {61s, "61s"}}) {
    EXPECT_EQ(FormatDuration(d), text);
    // Each nonzero text must parse back to the same duration.
    if (d.count() > 0) {
      EXPECT_EQ(ParseDuration(text).value(), d) << text;
    }
  }
}

// Absent, null and both forms of zero give 0s. The key matches in any case, as "MAXAGE" shows.
TEST(MaxAge, AbsentZeroOrADuration) {
  struct Case {
    std::string text;
    std::chrono::seconds want;
  } cases[] = {
      {"{}", 0s},
      {R"({"maxAge": 0})", 0s},
      {R"({"maxAge": "0"})", 0s},
      {R"({"maxAge": null})", 0s},
      {R"({"maxAge": "30d"})", 30 * 24h},
      {R"({"MAXAGE": "90m"})", 90min},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto cfg = loadWith(home, c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->MaxAge, c.want) << c.text;
  }
}

// The number 30 is refused although the number 0 is accepted, because nothing says which unit is
// meant. The text "30" fails for the same reason.
TEST(MaxAge, AValueItCannotReadIsAnErrorNamingTheKey) {
  for (const std::string text : {R"({"maxAge": "30"})", R"({"maxAge": "a month"})", R"({"maxAge": 30})",
                                 R"({"maxAge": true})", R"({"maxAge": ["30d"]})"}) {
    TempDir home;
    auto cfg = loadWith(home, text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_NE(cfg.error().Text().find("'maxAge'"), std::string::npos) << cfg.error().Text();
  }
}

TEST(InspectFile, NamesTheFileReadAndTheKeysNoSettingReads) {
  TempDir home;
  // With no config file yet, inspecting succeeds and reports an empty path; it is not an error.
  auto none = InspectFile(homeEnv(home));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path, "");
  // "DefaultLimit" and "maxage" differ from the settings only in case, so they count as known. The
  // misspelt "maxEntrys" does not, and "theme" is reported by its own name without the key nested
  // in it.
  auto cfg = loadWith(home, R"({"DefaultLimit": 3, "maxEntrys": 9, "maxage": "1d", "theme": {"a": 1}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto report = InspectFile(homeEnv(home));
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->path, home / ".config/vup/config.json");
  EXPECT_EQ(report->unknownKeys, (std::vector<std::string>{"maxEntrys", "theme"}));
}

}  // namespace
}  // namespace vup::config
