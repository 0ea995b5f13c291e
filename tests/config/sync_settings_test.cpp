// The sync settings: "syncDir" (absent: no sync) and "device" (default: the
// host name). A folder vup cannot write, or a device name that cannot name
// a log file, is an error naming the key; without syncDir nothing is checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "os/logfile.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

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

TEST(SyncSettings, FolderExpandedAndDeviceDefaultsToTheHostName) {
  TempDir home;
  ASSERT_TRUE(MkdirAll(home / "Sync/vup", 0700));
  auto cfg = loadWith(home, "{\"syncDir\": \"~/Sync/vup\"}");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->SyncDir, home / "Sync/vup");
  ASSERT_FALSE(os::HostName().empty());
  EXPECT_EQ(cfg->Device, os::HostName());

  auto named = loadWith(home, "{\"SYNCDIR\": \"" + (home / "Sync/vup") + "\", \"device\": \"desk-1\"}");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->Device, "desk-1");
}

TEST(SyncSettings, WithoutAFolderNothingIsChecked) {
  TempDir home;
  for (const char* text : {"{}", "{\"syncDir\": null, \"device\": \"../../etc\"}", "{\"syncDir\": \"\"}"}) {
    auto cfg = loadWith(home, text);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().Text();
    EXPECT_TRUE(cfg->SyncDir.empty()) << text;
  }
}

TEST(SyncSettings, UnusableFolderOrDeviceIsAnErrorNamingTheKey) {
  TempDir home;
  ASSERT_TRUE(MkdirAll(home / "sync", 0700));
  WriteFile(home / "afile", "x");
  ASSERT_EQ(::symlink((home / "afile").c_str(), (home / "link").c_str()), 0);
  struct Case {
    std::string what, text, key, reason;
  } cases[] = {
      {"missing", "{\"syncDir\": \"~/nowhere\"}", "syncDir in ", "no such file or directory"},
      {"a file", "{\"syncDir\": \"~/afile\"}", "syncDir in ", "is not a directory"},
      {"a link to a file", "{\"syncDir\": \"~/link\"}", "syncDir in ", "is not a directory"},
      {"a device with a slash", "{\"syncDir\": \"~/sync\", \"device\": \"a/b\"}", "device in ",
       "cannot name"},
      {"a hidden device", "{\"syncDir\": \"~/sync\", \"device\": \".x\"}", "device in ", "cannot name"},
      {"a device too long", "{\"syncDir\": \"~/sync\", \"device\": \"" + std::string(65, 'a') + "\"}",
       "device in ", "cannot name"},
      {"a device that is an object", "{\"syncDir\": \"~/sync\", \"device\": {}}", "'device'",
       "unconvertible"},
  };
  for (const auto& c : cases) {
    auto cfg = loadWith(home, c.text);
    ASSERT_FALSE(cfg) << c.what;
    EXPECT_NE(cfg.error().Text().find(c.key), std::string::npos) << c.what << ": " << cfg.error().Text();
    EXPECT_NE(cfg.error().Text().find(c.reason), std::string::npos) << c.what << ": " << cfg.error().Text();
  }
}

TEST(SyncSettings, FolderThisUserMayNotWriteIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write a directory of mode 0500";
  TempDir home;
  ASSERT_TRUE(MkdirAll(home / "ro", 0700));
  ASSERT_EQ(::chmod((home / "ro").c_str(), 0500), 0);
  auto cfg = loadWith(home, "{\"syncDir\": \"~/ro\"}");
  ::chmod((home / "ro").c_str(), 0700);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("syncDir in "), std::string::npos) << cfg.error().Text();
  EXPECT_NE(cfg.error().Text().find("permission denied"), std::string::npos) << cfg.error().Text();
}

}  // namespace
}  // namespace vup::config
