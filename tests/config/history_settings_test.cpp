// The settings a user may add to config.json for the history: "dedupe" and
// "maxEntries". The first-run file does not write them.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Writes the file before loading, so these loads read a given text and do not take the first-run
// path. Only HOME is defined.
Result<Config> loadWith(const TempDir& home, const std::string& text) {
  EXPECT_TRUE(MkdirAll(home / ".config/vup", 0755));
  WriteFile(home / ".config/vup/config.json", text);
  return Load([&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  });
}

// Keys match in any case, and a number may be text with a base prefix, so "0x10" gives 16. A null
// keeps the default, and -3 is passed on as it is, not raised to 0.
TEST(HistorySettings, Decoded) {
  struct Case {
    std::string text;
    std::string dedupe;
    int64_t maxEntries;
  } cases[] = {
      {"{}", "newest", 0},
      {"{\"dedupe\": \"all\", \"maxEntries\": 500}", "all", 500},
      {"{\"DEDUPE\": \"newest\", \"maxentries\": \"0x10\"}", "newest", 16},
      {"{\"dedupe\": null, \"maxEntries\": -3}", "newest", -3},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto cfg = loadWith(home, c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Dedupe, c.dedupe) << c.text;
    EXPECT_EQ(cfg->MaxEntries, c.maxEntries) << c.text;
  }
}

// Unlike the keys, the value of dedupe is matched exactly: "All" is refused although "all" is
// accepted. An empty string is an error as well and does not mean the default.
TEST(HistorySettings, BadValuesAreErrorsNamingTheKey) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"{\"dedupe\": \"All\"}", "invalid value \"All\" for dedupe: want \"newest\" or \"all\""},
      {"{\"dedupe\": \"\"}", "invalid value \"\" for dedupe: want \"newest\" or \"all\""},
      {"{\"maxEntries\": \"many\"}", "maxEntries"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto cfg = loadWith(home, c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_NE(cfg.error().Text().find(c.err), std::string::npos) << cfg.error().Text();
  }
}

// The defaults must hold in memory even though the file does not mention them.
TEST(HistorySettings, FirstRunFileLeavesThemOut) {
  TempDir home;
  auto cfg = Load([&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  });
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Dedupe, "newest");
  EXPECT_EQ(cfg->MaxEntries, 0);
  const std::string text = ReadFile(home / ".config/vup/config.json");
  // The first-run file writes its keys in lower case, so the searches use lower case too;
  // "maxEntries" would not be found even if the key were written.
  EXPECT_EQ(text.find("dedupe"), std::string::npos) << text;
  EXPECT_EQ(text.find("maxentries"), std::string::npos) << text;
}

}  // namespace
}  // namespace vup::config
