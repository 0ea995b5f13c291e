// The sync settings: "syncDir" (absent: no sync) and "device" (default: the
// host name). A folder vup cannot write, or a device name that cannot name
// a log file, is an error naming the key; without syncDir nothing is checked.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

using vup::testing::TempDir;
using vup::testing::WriteFile;

// Kept apart from the load so that a test can write the file as one user and load it as another.
void writeConfig(const TempDir& home, const std::string& text) {
  EXPECT_TRUE(MkdirAll(home / ".config/vup", 0755));
  WriteFile(home / ".config/vup/config.json", text);
}

Result<Config> loadFrom(const TempDir& home) {
  // The lookup stands in for the environment: HOME is the temporary folder and every other
  // variable is unset.
  return Load([&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  });
}

// Replaces only the configuration file. What an earlier load left in the same home stays, which
// the repeated loads below depend on.
Result<Config> loadWith(const TempDir& home, const std::string& text) {
  writeConfig(home, text);
  return loadFrom(home);
}

TEST(SyncSettings, FolderExpandedAndDeviceDefaultsToTheHostName) {
  TempDir home;
  ASSERT_TRUE(MkdirAll(home / "Sync/vup", 0700));
  auto cfg = loadWith(home, "{\"syncDir\": \"~/Sync/vup\"}");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->SyncDir, home / "Sync/vup");
  ASSERT_FALSE(os::HostName().empty());
  // The host name and this installation's suffix, the same at every load.
  const std::string host = os::HostName();
  // The suffix is a hyphen and four characters: a host named "desk" would give a device of 4 + 5 =
  // 9 characters.
  ASSERT_EQ(cfg->Device.size(), host.size() + 5) << cfg->Device;
  EXPECT_EQ(cfg->Device.substr(0, host.size() + 1), host + "-");
  EXPECT_EQ(cfg->Installation.size(), 32u);
  auto again = loadWith(home, "{\"syncDir\": \"~/Sync/vup\"}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Device, cfg->Device);
  EXPECT_EQ(again->Installation, cfg->Installation);
  // Another installation (a cloned machine's home) is another writer.
  TempDir other;
  ASSERT_TRUE(MkdirAll(other / "Sync/vup", 0700));
  auto second = loadWith(other, "{\"syncDir\": \"~/Sync/vup\"}");
  ASSERT_TRUE(second);
  // Both homes are on one machine, so the host name cannot tell them apart. The longer
  // Installation is compared because two four-character suffixes could happen to be equal.
  EXPECT_NE(second->Installation, cfg->Installation);
  // A home copied from another system makes its installation anew.
  const std::string instPath = home / ".config/vup/installation";
  std::string copied = vup::testing::ReadFile(instPath);
  const size_t m = copied.find("machine ");
  ASSERT_NE(m, std::string::npos);
  // Only the value after "machine " changes, up to the end of its line; the rest of the file stays
  // as the first load wrote it, so a new Installation can only come from the machine no longer
  // matching.
  copied.replace(m, copied.find('\n', m) - m, "machine 0123");
  WriteFile(instPath, copied);
  auto cloned = loadWith(home, "{\"syncDir\": \"~/Sync/vup\"}");
  ASSERT_TRUE(cloned);
  EXPECT_NE(cloned->Installation, cfg->Installation);
  // An installation that synced before keeps the bare host name.
  TempDir synced;
  ASSERT_TRUE(MkdirAll(synced / "Sync/vup", 0700));
  ASSERT_TRUE(MkdirAll(synced / ".config/vup", 0700));
  // This has to be in place before the home's first load, hence the folder made by hand above.
  WriteFile(synced / ".config/vup/vup-sync.state", "vup-sync-state 1\n");
  auto old = loadWith(synced, "{\"syncDir\": \"~/Sync/vup\"}");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->Device, host);

  // The key is matched in any letter case, an absolute path is taken as it is, and a device given
  // by name gets no suffix although this home has an installation.
  auto named = loadWith(home, "{\"SYNCDIR\": \"" + (home / "Sync/vup") + "\", \"device\": \"desk-1\"}");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->Device, "desk-1");
}

TEST(SyncSettings, AFolderNotThereYetIsNoError) {
  TempDir home;
  auto cfg = loadWith(home, "{\"syncDir\": \"~/not/mounted/yet\"}");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->SyncDir, home / "not/mounted/yet");
  // Looks at the topmost missing folder, so that even a partly made path would be noticed.
  EXPECT_FALSE(std::filesystem::exists(home / "not")) << "nothing is made in its place";
}

TEST(SyncSettings, WithoutAFolderNothingIsChecked) {
  TempDir home;
  // The device "../../etc" holds slashes, which are refused once a folder is set; here it passes
  // because a null syncDir, like an empty one, counts as absent.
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
  // The link's target exists, so this case shows that the check looks at what the link leads to.
  ASSERT_EQ(::symlink((home / "afile").c_str(), (home / "link").c_str()), 0);
  struct Case {
    // Both are searched for as parts of the message, so its remaining wording is left open.
    std::string what, text, key, reason;
  } cases[] = {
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

// Root may write a directory of mode 0500, so as root the load runs as
// nobody, who then owns the home as its user would. It runs in a child,
// which hands back what the load said.
TEST(SyncSettings, FolderThisUserMayNotWriteIsAnError) {
  TempDir home;
  ASSERT_TRUE(MkdirAll(home / "ro", 0700));
  writeConfig(home, "{\"syncDir\": \"~/ro\"}");
  // Mode 0500 lets the owner list and enter the folder but not write to it. Owning it therefore
  // does not help the user who loads.
  ASSERT_EQ(::chmod((home / "ro").c_str(), 0500), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Giving up root cannot be undone within a process, so the child does it and the parent keeps
  // its rights for the rest of the run.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // Each way out of the lambda yields a text for the pipe. A failed preparation thus shows up in
    // the parent's expectations as its own message, where a gtest failure in the child would be
    // lost.
    const std::string said = [&]() -> std::string {
      if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) return "no user nobody to run as";
        std::error_code ec;
        // The iterator does not return the folder it starts from, so the home itself is listed
        // first.
        std::vector<std::string> paths{home.path()};
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path(), ec))
          paths.push_back(e.path());
        for (const std::string& p : paths) {
          // Done while still root. The load needs a home it can read and write as nobody; "ro"
          // changes hands too, but its mode still denies writing.
          if (::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "chown " + p + " failed";
        }
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
          return "cannot become nobody";
      }
      // The configuration was written before the fork, so only the load itself runs under the
      // changed user.
      auto cfg = loadFrom(home);
      return cfg ? "loaded" : cfg.error().Text();
    }();
    ::_exit(os::WriteAll(out[1], said, "the pipe") ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // read returns 0 only when every write end is closed, which is why the parent closes its own
  // copy first. Reading comes before waitpid so that the child cannot block on a full pipe while
  // the parent waits for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status tells only that the text reached the pipe; whether the load was refused is
  // read from the text, where "loaded" would fail both checks below.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(said.find("syncDir in "), std::string::npos) << said;
  EXPECT_NE(said.find("permission denied"), std::string::npos) << said;
}

}  // namespace
}  // namespace vup::config
