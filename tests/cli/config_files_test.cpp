// Configuration files that are not what they seem, met by the built binary:
// nothing hangs, nothing is read without bound, nothing lands in the working
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// The configuration is loaded before the command is carried out, so even --version fails with the
// same message.
TEST(ConfigFile, NonRegularFilesFailEveryCommandAtOnceNamingThePath) {
  const struct {
    const char* what;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves just the lambda, not
    // the test.
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const auto& k : kinds) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"-l"}, {"service", "status"}}) {
      SCOPED_TRACE(std::string(k.what) + " / " + args[0]);
      Home home;
      // Neither mkfifo nor symlink creates missing parent directories.
      std::filesystem::create_directories(home.path() + "/.config/vup");
      k.make(home.configFile());
      RunOptions o;
      o.args = args;
      o.env = BaseEnv(home.path());
      // Bounds a hang: a blocking open of a FIFO for reading waits for a writer, and /dev/zero has
      // no end to read to.
      o.timeout = std::chrono::milliseconds(10000);
      auto r = vup::testing::Run(VupBinary(), o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error loading config: open " + home.configFile() + ": not a regular file\n");
    }
  }
}

// An empty path must be reported, not replaced by the default. The commands run in an empty
// directory of their own, where a file created relative to an empty path would show up.
TEST(ConfigFile, EmptyDBLocationIsAConfigurationErrorAndTouchesNothing) {
  Home home("", R"({"dbLocation": ""})");
  TempDir cwd;
  for (std::vector<std::string> args : {std::vector<std::string>{"-l"}, {"-d", "abcd"}, {"-v"}}) {
    SCOPED_TRACE(args[0]);
    RunOptions o;
    o.args = args;
    o.env = BaseEnv(home.path());
    o.cwd = cwd.path();
    auto r = vup::testing::Run(VupBinary(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error loading config: dbLocation in " + home.configFile() +
                         " is empty: set it to the history file's path, or remove it to use the default\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace vup::testing
