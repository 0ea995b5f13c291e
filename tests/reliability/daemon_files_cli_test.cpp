// Bad input in the daemon's files: PID files that are not a plain number,
// symlinked PID files, a log file that cannot be opened, a history file in a
// directory that cannot be written, a configuration directory that cannot be
// written. Each gets its message and exit status, and no file of the user
// changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child.hpp"
#include "database/codec.hpp"
#include "support/support.hpp"

namespace vup::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permission errors need a user whom the mode bits bind: as root, vup runs as
// nobody over a home that nobody owns, from a copy of the binary that nobody
// can reach wherever the project was cloned.
constexpr uid_t kNobody = 65534;

struct Home {
  TempDir dir;
  std::string home = dir.path();
  std::string conf = home + "/.config/vup";
  Home() {
    fs::create_directories(conf);
    WriteFile(conf + "/config.json", "{\"dbLocation\": \"" + home + "/.vup.db\"}");
  }
  std::string pid() const { return conf + "/vup.pid"; }
  std::string log() const { return conf + "/vup.log"; }

  RunResult vup(std::vector<std::string> args) const {
    if (::geteuid() != 0) return RunVup(home, std::move(args));
    for (const auto& p : fs::recursive_directory_iterator(home))
      if (::lchown(p.path().c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << p.path();
    if (::chown(home.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << home;
    RunOptions o;
    o.env = BaseEnv(home);
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", VupBinaryForAnyUser()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return Run("/usr/bin/setpriv", o);
  }
};

std::string historyOf(std::initializer_list<const char*> ids) {
  std::string out;
  for (const char* id : ids) {
    database::Entry e;
    e.ID = id;
    e.Value = std::string("text ") + id;
    e.DateTime.unix = 1700000000;
    database::AppendLine(out, e);
  }
  return out;
}

// Neither status nor stop accepts these; the file stays as it is.
TEST(DaemonFiles, InvalidPidFilesAreReportedAndKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // in stop's message
  };
  const std::vector<Case> cases = {
      {"leading space", " 123", "invalid syntax"},
      {"trailing newline", "123\n", "\"123\\n\""},
      {"sign only", "+", "invalid syntax"},
      {"letters after digits", "12ab", "invalid syntax"},
      {"huge", "99999999999999999999", "value out of range"},
      {"binary", std::string("\x00\xff\x01", 3), "invalid syntax"},
      {"empty", "", "invalid syntax"},
      {"zero", "0", ""},
      {"negative", "-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    WriteFile(h.pid(), c.text);
    auto status = h.vup({"service", "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "Daemon is not running (invalid PID file)\n");
    auto stop = h.vup({"service", "stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_TRUE(stop.err.starts_with("Invalid PID file: ")) << stop.err;
    EXPECT_NE(stop.err.find(c.reason), std::string::npos) << stop.err;
    EXPECT_EQ(stop.err.find('\n'), stop.err.size() - 1) << "one line: " << stop.err;
    EXPECT_EQ(ReadFile(h.pid()), c.text);
  }
}

// A PID file that is a symlink: the commands read through it, but never
// signal a process that is not a vup monitor, and never write or remove the
// file it points to.
TEST(DaemonFiles, SymlinkedPidFileNeverReachesItsTarget) {
  // A live process of the test's own that is not a monitor.
  Child sleeper({"/bin/sleep", "60"});
  ASSERT_TRUE(sleeper.Started());
  Home h;
  const std::string target = h.home + "/notes.txt";
  WriteFile(target, "keep me");
  fs::create_symlink(target, h.pid());
  const std::string other = h.home + "/other.pid";

  auto status = h.vup({"service", "status"});
  EXPECT_EQ(status.out, "Daemon is not running (invalid PID file)\n");
  auto stop = h.vup({"service", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(ReadFile(target), "keep me");

  // Pointing at a file that names the sleeper: it is not a monitor.
  WriteFile(other, std::to_string(sleeper.Pid()));
  fs::remove(h.pid());
  fs::create_symlink(other, h.pid());
  stop = h.vup({"service", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "Daemon not running (PID " + std::to_string(sleeper.Pid()) + ")\n");
  EXPECT_EQ(::kill(sleeper.Pid(), 0), 0) << "stop signalled a process that is not a monitor";
  EXPECT_EQ(ReadFile(other), std::to_string(sleeper.Pid())) << "the link's target was changed";

  // start (whose daemon fails here: no display) writes nothing through it.
  fs::remove(h.pid());
  fs::create_symlink(target, h.pid());
  auto start = h.vup({"service", "start"});
  EXPECT_EQ(start.status, 1) << start.out;
  EXPECT_TRUE(start.err.starts_with("Error starting daemon: the daemon (PID ")) << start.err;
  EXPECT_EQ(ReadFile(target), "keep me") << "start wrote into the link's target";
  EXPECT_TRUE(fs::is_symlink(h.pid()));
}

TEST(DaemonFiles, UnusableFilesGiveTheirMessageAndLoseNothing) {
  struct Case {
    const char* name;
    std::function<void(Home&)> setup;
    std::vector<std::string> args;
    int status;
    std::string errStart;
    std::function<void(const Home&)> check;
  };
  const std::string history = historyOf({"0a0a", "0b0b"});
  const std::vector<Case> cases = {
      {"log file is a directory",
       [](Home& h) { fs::create_directory(h.log()); },
       {"service", "start"},
       1,
       "Error opening log file: ",
       [](const Home& h) { EXPECT_FALSE(Exists(h.pid())); }},
      {"log file not writable",
       [](Home& h) { WriteFile(h.log(), "old log\n", 0444); },
       {"service", "start"},
       1,
       "Error opening log file: ",
       [](const Home& h) {
         EXPECT_EQ(ReadFile(h.log()), "old log\n");
         EXPECT_FALSE(Exists(h.pid()));
       }},
      {"history in a directory that cannot be written",
       [&](Home& h) {
         fs::create_directory(h.home + "/ro");
         WriteFile(h.home + "/ro/h.db", history, 0644);
         WriteFile(h.conf + "/config.json", "{\"dbLocation\": \"" + h.home + "/ro/h.db\"}");
       },
       {"--delete", "0a0a"},
       1,
       "",
       [&](const Home& h) {
         ::chmod((h.home + "/ro").c_str(), 0755);
         EXPECT_EQ(ReadFile(h.home + "/ro/h.db"), history);
       }},
      {"configuration directory not writable, no configuration file",
       [](Home& h) { fs::remove(h.conf + "/config.json"); },
       {"--version"},
       1,
       "Error loading config: ",
       [](const Home& h) { EXPECT_FALSE(Exists(h.conf + "/config.json")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.setup(h);
    // Directories lose their write bit only after setup (and the chown).
    const bool roHistory = std::string(c.name).starts_with("history");
    const bool roConf = std::string(c.name).starts_with("configuration");
    if (::geteuid() == 0) {
      for (const auto& p : fs::recursive_directory_iterator(h.home))
        (void)::lchown(p.path().c_str(), kNobody, kNobody);
    }
    if (roHistory) ::chmod((h.home + "/ro").c_str(), 0555);
    if (roConf) ::chmod(h.conf.c_str(), 0555);
    auto r = h.vup(c.args);
    if (roConf) ::chmod(h.conf.c_str(), 0755);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    c.check(h);
  }
}

// Something other than a regular file in the PID file's place: no command
// waits on it or reads more than a few bytes of it; status and stop call it
// invalid and leave it alone; start replaces it with a regular file.
TEST(DaemonFiles, PidFilesThatAreNotRegularFilesHangNothing) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const Home& h) { ASSERT_EQ(::mkfifo(h.pid().c_str(), 0644), 0); }},
      {"symlink to /dev/zero", [](const Home& h) { fs::create_symlink("/dev/zero", h.pid()); }},
      {"directory", [](const Home& h) { fs::create_directory(h.pid()); }},
      {"regular file of endless digits",
       [](const Home& h) { WriteFile(h.pid(), std::string(1 << 20, '7')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.make(h);
    auto status = h.vup({"service", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "Daemon is not running (invalid PID file)\n");
    auto stop = h.vup({"service", "stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_TRUE(stop.err.starts_with("Invalid PID file: " + h.pid() + ": ")) << stop.err;
    EXPECT_EQ(stop.err.find('\n'), stop.err.size() - 1) << "one line: " << stop.err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(h.pid()))) << "stop removed it";

    // start reads it as invalid and goes on; its daemon (no display here)
    // fails, so nothing is written in its place.
    auto start = h.vup({"service", "start"});
    EXPECT_EQ(start.status, 1) << start.out;
    EXPECT_TRUE(start.err.starts_with("Error starting daemon: the daemon (PID ")) << start.err;
  }
}

// The log is never written through a symlink, nor opened when it is not a
// regular file; a new log is readable by its owner alone.
TEST(DaemonFiles, LogFileIsARegularFileOfTheUserOnly) {
  {
    SCOPED_TRACE("symlink");
    Home h;
    const std::string victim = h.home + "/victim.txt";
    WriteFile(victim, "precious\n");
    fs::create_symlink(victim, h.log());
    auto start = h.vup({"service", "start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, "Error opening log file: open " + h.log() +
                             ": is a symbolic link; the log is never written through one\n");
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_FALSE(Exists(h.pid()));
    // A dangling link does not create its target either.
    fs::remove(h.log());
    fs::create_symlink(h.home + "/made.txt", h.log());
    EXPECT_EQ(h.vup({"service", "start"}).status, 1);
    EXPECT_FALSE(Exists(h.home + "/made.txt"));
  }
  {
    SCOPED_TRACE("FIFO");
    Home h;
    ASSERT_EQ(::mkfifo(h.log().c_str(), 0600), 0);
    auto start = h.vup({"service", "start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, "Error opening log file: open " + h.log() + ": not a regular file\n");
    EXPECT_FALSE(Exists(h.pid()));
  }
  {
    SCOPED_TRACE("new log");
    Home h;
    auto start = h.vup({"service", "start"});
    EXPECT_TRUE(start.err.starts_with("Error starting daemon: the daemon (PID ")) << start.out << start.err;
    EXPECT_EQ(ModeOf(h.log()), 0600u);
  }
}

}  // namespace
}  // namespace vup::testing
