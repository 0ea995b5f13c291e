// The settings a user may add for the clipboard: "clipboard" (where the copy
// commands put a text) and "keepClipboard". The first-run file does not
// write them.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

Result<Config> loadWith(const TempDir& home, const std::string& text) {
  EXPECT_TRUE(MkdirAll(home / ".config/vup", 0755));
  WriteFile(home / ".config/vup/config.json", text);
  return Load([&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  });
}

TEST(ClipboardSettings, Decoded) {
  struct Case {
    std::string text;
    std::string clipboard;
    bool keep;
  } cases[] = {
      {"{}", "auto", false},
      {"{\"clipboard\": \"osc52\", \"keepClipboard\": true}", "osc52", true},
      {"{\"CLIPBOARD\": \"auto\", \"keepclipboard\": false}", "auto", false},
      {"{\"clipboard\": null, \"keepClipboard\": null}", "auto", false},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto cfg = loadWith(home, c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Clipboard, c.clipboard) << c.text;
    EXPECT_EQ(cfg->KeepClipboard, c.keep) << c.text;
  }
}

TEST(ClipboardSettings, BadValuesAreErrorsNamingTheKey) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"{\"clipboard\": \"OSC52\"}", "invalid value \"OSC52\" for clipboard: want \"auto\" or \"osc52\""},
      {"{\"clipboard\": \"x11\"}", "invalid value \"x11\" for clipboard"},
      // A number or a text is not taken for a yes: the setting keeps texts
      // on the clipboard, which a user must have asked for plainly.
      {"{\"keepClipboard\": 1}", "cannot decode 'keepClipboard' as bool"},
      {"{\"keepClipboard\": \"true\"}", "cannot decode 'keepClipboard' as bool"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto cfg = loadWith(home, c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_NE(cfg.error().Text().find(c.err), std::string::npos) << cfg.error().Text();
  }
}

TEST(ClipboardSettings, FirstRunFileLeavesThemOut) {
  TempDir home;
  auto cfg = Load([&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  });
  ASSERT_TRUE(cfg);
  const std::string text = ReadFile(home / ".config/vup/config.json");
  EXPECT_EQ(text.find("clipboard"), std::string::npos) << text;
}

}  // namespace
}  // namespace vup::config
