// The index of the history in the user's cache directory, seen from the
// commands: where it goes, that it changes no answer, and that deleting it
// or planting something in its place costs nothing but a scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

std::vector<HistoryEntry> sample() {
  std::vector<HistoryEntry> out;
  for (int i = 0; i < 40; ++i) {
    char id[5];
    std::snprintf(id, sizeof id, "%04x", 0xa000 + i);
    // Instants out of file order.
    const int minute = (i * 17) % 60;
    char time[32];
    std::snprintf(time, sizeof time, "2024-03-07T09:%02d:%02dZ", minute, i % 60);
    out.push_back({id, "entry " + std::to_string(i), time});
  }
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// What the commands the index serves print.
std::string answers(const Home& home, std::map<std::string, std::string> env = {}) {
  std::string out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-l"}, {"-l", "--all"}, {"-p", "a005"}, {"-l", "--format", "tsv"}, {"__complete", "ids", ""}}) {
    auto r = home.vup(args, env);
    out += r.out + r.err + "status " + std::to_string(r.status) + "\n";
  }
  return out;
}

TEST(HistoryIndex, LivesInTheCacheDirectoryAndChangesNoAnswer) {
  Home home(HistoryText(sample()));
  const std::string first = answers(home);
  const std::string cache = home.path() + "/.cache/vup";
  ASSERT_EQ(filesIn(cache).size(), 1u) << "one index for the one history";
  EXPECT_EQ(ModeOf(cache), 0700u);
  EXPECT_EQ(ModeOf(cache + "/" + filesIn(cache)[0]), 0600u);
  EXPECT_EQ(answers(home), first) << "answers through the index";
  // Deleted, as a cleaner may: one scan makes it again.
  std::filesystem::remove_all(cache);
  EXPECT_EQ(answers(home), first);
  EXPECT_EQ(filesIn(cache).size(), 1u);
}

TEST(HistoryIndex, WithoutXdgCacheHomeItGoesToTheHomesCache) {
  Home home(HistoryText(sample()));
  (void)answers(home, {{"XDG_CACHE_HOME", home.path() + "/xdg"}});
  EXPECT_EQ(filesIn(home.path() + "/xdg/vup").size(), 1u);
  auto env = BaseEnv(home.path());
  env.erase("XDG_CACHE_HOME");
  RunOptions opts;
  opts.args = {"-l"};
  opts.env = env;
  auto r = vup::testing::Run(VupBinary(), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(filesIn(home.path() + "/.cache/vup").size(), 1u);
}

TEST(HistoryIndex, ACacheDirectoryThatIsASymlinkIsNeitherReadNorWritten) {
  Home home(HistoryText(sample()));
  const std::string first = answers(home);
  const std::string elsewhere = home.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  std::filesystem::remove_all(home.path() + "/.cache/vup");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home.path() + "/.cache/vup").c_str()), 0);
  EXPECT_EQ(answers(home), first);
  EXPECT_TRUE(filesIn(elsewhere).empty());
}

TEST(HistoryIndex, ChangesByTheCommandsAreSeenByTheNext) {
  Home home(HistoryText(sample()));
  (void)answers(home);
  struct Step {
    std::vector<std::string> args;
  } steps[] = {{{"-d", "a005"}}, {{"--pin", "a006"}}, {{"-d", "a007"}}};
  for (const auto& s : steps) {
    auto r = home.vup(s.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The same history read without an index, through a cache of its own.
    const std::string fresh = home.path() + "/fresh";
    std::filesystem::remove_all(fresh);
    EXPECT_EQ(answers(home), answers(home, {{"XDG_CACHE_HOME", fresh}})) << s.args[0];
  }
}

}  // namespace
}  // namespace vup::testing
