// Helpers of the service tests that run the built vup binary: a monitor
// process with its output in files, a throw-away HOME with a chosen
// configuration, reading the history back, and running a test inside a PID
// namespace of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "os/process.hpp"
#include "support/desktop.hpp"
#include "support/support.hpp"

namespace vup::testing {

using namespace std::chrono_literals;

inline bool InOwnPidNamespace() {
  const char* v = std::getenv("VUP_TEST_PID_NAMESPACE");
  return v != nullptr && std::string(v) == "1" && ::getpid() == 1;
}

// Inside a test's own PID namespace: kills and reaps every vup process, so
// that none outlives (or writes into) the HOME of a test that failed half
// way. Outside one it does nothing: there it could reach processes that are
// not the test's.
inline void KillVupProcessesOfThisNamespace() {
  if (!InOwnPidNamespace()) return;
  std::error_code ec;
  const auto vup = std::filesystem::canonical(VupBinary(), ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
    if (ec2 || exe != vup) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A HOME of its own with ~/.config/vup/config.json written up front.
class Home {
 public:
  explicit Home(int64_t maxEntrySize = 0) {
    const std::string cfgDir = dir_ / ".config/vup";
    std::filesystem::create_directories(cfgDir);
    WriteFile(cfgDir + "/config.json", "{\n  \"defaultLimit\": 20,\n  \"dbLocation\": \"" + History() +
                                           "\",\n  \"maxEntrySize\": " + std::to_string(maxEntrySize) +
                                           "\n}\n");
  }
  ~Home() { KillVupProcessesOfThisNamespace(); }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string History() const { return dir_ / "data/history.db"; }
  std::string PidFile() const { return dir_ / ".config/vup/vup.pid"; }
  std::string LogFile() const { return dir_ / ".config/vup/vup.log"; }
  std::string Log() const { return ReadFile(LogFile()); }

  // The stored texts, newest first.
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    auto db = database::Database::Load(History());
    if (!db) return out;
    for (const auto& e : (*db)->List(0)) out.push_back(e->Value);
    return out;
  }
  std::optional<std::string> IdOf(const std::string& value) const {
    auto db = database::Database::Load(History());
    if (!db) return std::nullopt;
    for (const auto& e : (*db)->List(0))
      if (e->Value == value) return e->ID;
    return std::nullopt;
  }

 private:
  TempDir dir_;
  bool made_ = std::filesystem::create_directories(dir_ / "data");
};

// `vup <args>` running in the background with its standard output and error
// in files; killed and reaped when the object goes away.
class VupProcess {
 public:
  VupProcess(const Home& home, std::vector<std::string> args,
             const std::map<std::string, std::string>& extraEnv)
      : out_(files_ / "out"), err_(files_ / "err") {
    auto env = BaseEnv(home.path());
    for (const auto& [k, v] : extraEnv) env[k] = v;
    const os::CStringArray a(VupBinary(), args), e(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const os::SpawnAttr attr;
    if (::posix_spawn(&pid_, a.data()[0], &fa, attr.get(), a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~VupProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  bool WaitOut(const std::string& part, std::chrono::milliseconds t = 15s) const {
    return WaitFor([&] { return Out().find(part) != std::string::npos; }, t);
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (128 + signal for a signal), or nothing after `t`.
  std::optional<int> Wait(std::chrono::milliseconds t = 15s) {
    if (status_) return status_;
    WaitFor(
        [&] {
          int ws;
          if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          return true;
        },
        t);
    return status_;
  }

 private:
  TempDir files_;
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Copies `text` with `copy` until a line of `log()` shows that the monitor
// recorded it: a copy made before the monitor's watch took its first
// reading may be told as the text present at the start, or not at all, so
// this finds the moment from which each copy counts. Returns the number of
// tries, 0 on failure.
template <class Copy, class Log>
int CopyUntilRecorded(Copy copy, Log log, const std::string& stem) {
  for (int i = 1; i <= 10; ++i) {
    const std::string text = stem + "-" + std::to_string(i);
    copy(text);
    if (WaitFor([&] { return log().find("]: " + text + "\n") != std::string::npos; }, 3s)) return i;
  }
  return 0;
}

// Waits until process `pid`, a child of this process, has ended (keeping it
// as a zombie, WNOWAIT) and returns its exit status.
inline std::optional<int> WaitEnded(pid_t pid, std::chrono::milliseconds t = 15s) {
  std::optional<int> st;
  WaitFor(
      [&] {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        if (info.si_pid != pid) return false;
        st = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return true;
      },
      t);
  return st;
}

inline void Reap(pid_t pid) {
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// Runs the current test again in a new PID namespace (unshare --pid --fork
// --mount-proc), where a signal sent to a wrong number cannot reach the test
// runner or anything else of the machine, and where every process the test
// leaves behind ends with it. Without root the namespace comes with a user
// namespace that maps this user to itself; where the system refuses even
// that, the test is skipped with the reason. Returns true in the inner run,
// which does the work; the outer run returns false after checking the inner
// one's result.
inline bool EnterOwnPidNamespace() {
  if (InOwnPidNamespace()) {
    // Orphans come to PID 1 of the namespace, that is, to this process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // /proc/self/exe is resolved by unshare's child, which is this binary only
  // after exec: pass the real path instead.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test binary";
    return false;
  }
  RunOptions o;
  const bool root = ::geteuid() == 0;
  if (!root) {
    o.args = {"--user", "--map-user=" + std::to_string(::geteuid()),
              "--map-group=" + std::to_string(::getegid())};
  }
  for (std::string a : {"--pid", "--fork", "--mount-proc"}) o.args.push_back(a);
  o.args.push_back(std::string(self, static_cast<size_t>(n)));
  o.args.push_back("--gtest_filter=" + filter);
  o.args.push_back("--gtest_color=no");
  o.env = CurrentEnv({{"VUP_TEST_PID_NAMESPACE", "1"}});
  o.timeout = 240s;
  auto unshare = FindProgram("unshare");
  if (!unshare) {
    ADD_FAILURE() << "unshare (util-linux) is not installed";
    return false;
  }
  RunResult r = Run(*unshare, o);
  if (r.status != 0 && r.out.find("[==========]") == std::string::npos) {
    if (!root) {
      // Lack of privilege on this machine, not a fault of vup's.
      [&] {
        GTEST_SKIP() << "needs a PID namespace of its own, which this system refuses to a user without root "
                        "(unshare --user --pid, status "
                     << r.status << "): " << r.err;
      }();
      return false;
    }
    ADD_FAILURE() << "cannot run in a PID namespace of its own (status " << r.status << "): " << r.err;
    return false;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped inside the PID namespace:\n" << r.out; }();
  }
  return false;
}

#define VUP_IN_OWN_PID_NAMESPACE() \
  if (!::vup::testing::EnterOwnPidNamespace()) return

}  // namespace vup::testing
