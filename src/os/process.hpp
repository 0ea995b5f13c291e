// Process services: finding a program on PATH and running it as a child with
// chosen arguments, environment and standard streams. Children are started
// with posix_spawn and an explicit argv; there is never a shell in between.
//
// Errors read like the rest of vup's: a program that cannot be found gives
// "exec: \"NAME\": executable file not found in $PATH"; a child that ends
// badly gives "exit status N" or "signal: NAME" (NAME as in "killed",
// "terminated", "interrupt").
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/stream.hpp"
#include "os/fs.hpp"

namespace vup::os {

// Looks `name` up like a shell does: a name with a slash is used as it
// stands, any other is searched in the directories of PATH. The result is an
// executable regular file.
Result<std::string> LookPath(const std::string& name);
// LookPath with `dirs`, a list in the form of PATH, searched in place of PATH.
Result<std::string> LookPathIn(const std::string& name, const std::string& dirs);

// The name Go gives a signal in "signal: NAME" ("killed" for SIGKILL), or
// "signal N" for one without a name.
std::string SignalName(int sig);

// The argv or envp of a posix_spawn call: owns its strings and hands out the
// null-terminated array of pointers into them. Neither copied nor moved, so
// the pointers stay valid as long as the object lives.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> items);
  // `first` followed by `rest`: a program name and its arguments.
  CStringArray(std::string first, const std::vector<std::string>& rest);
  // "KEY=value" for each variable, in the map's order.
  explicit CStringArray(const std::map<std::string, std::string>& vars);
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;

  char* const* data() const { return ptrs_.data(); }

 private:
  void point();
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

// posix_spawn attributes for a clean child: no signal blocked and every
// signal at its default action, whatever this process has set up, plus
// `extraFlags` (such as POSIX_SPAWN_SETSID). Destroyed with the object.
class SpawnAttr {
 public:
  explicit SpawnAttr(short extraFlags = 0);
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

enum class Stdio {
  kNull,     // the null device
  kInherit,  // this process's own stream
  kPipe,     // a pipe whose other end the caller takes (StdinPipe/StdoutPipe)
  kCapture,  // stdin: fed from Input; stdout/stderr: collected by Wait
};

// One child process. Set the fields, then Start and Wait (or Run for both).
// A Command is used once and only from one thread, except that its context
// may be cancelled from any thread: that kills the child with SIGKILL while
// it runs. The destructor of a started, unwaited Command kills and reaps the
// child, so no child outlives its Command.
class Command {
 public:
  Command(std::string name, std::vector<std::string> args);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The environment as "KEY=value" entries; nullopt: this process's own.
  std::optional<std::vector<std::string>> Env;
  Stdio Stdin = Stdio::kNull;
  Stdio Stdout = Stdio::kNull;
  Stdio Stderr = Stdio::kNull;
  std::string Input;        // fed to standard input when Stdin is kCapture
  bool NewSession = false;  // the child leads a new session (setsid)
  // The child is killed (SIGKILL) when the thread that started it ends, and
  // so when this process ends however it ends (kill -9 included). Armed in
  // the child before it runs the program, race-free: a child whose parent
  // is already gone by then does not run it.
  bool DieWithParent = false;
  // Cancelling it kills the running child (SIGKILL).
  std::optional<core::Context> Ctx;
  // Zero: none. Otherwise the child is killed (SIGKILL) when it has not
  // ended within this time after Start; Wait then reports "signal: killed".
  std::chrono::milliseconds Timeout{0};
  // Zero: none. Otherwise captured standard output may hold at most this
  // many bytes: a child that writes more is killed (SIGKILL), CapturedOut
  // keeps only what fitted, OutputOverLimit is true and Wait fails with
  // "output larger than N bytes".
  size_t MaxOutput = 0;

  // Looks the program up and starts it. Fails with the lookup's error, the
  // spawn's error, or "context canceled" when Ctx is already cancelled.
  Status Start();
  // Feeds Input, collects captured output, and waits for the child to end.
  // Fails with "exit status N" or "signal: NAME" for an abnormal end.
  Status Wait();
  Status Run();

  // The caller's ends of kPipe streams (valid after Start; owned by the
  // Command and closed by Wait or the destructor unless released with
  // CloseStdinPipe).
  int StdinPipe() const { return stdinPipe_.get(); }
  int StdoutPipe() const { return stdoutPipe_.get(); }
  void CloseStdinPipe();
  // Writes `data` to the kPipe standard input and closes it. Fails when the
  // child ends or takes nothing more for `timeout`; a child that has gone
  // costs no SIGPIPE.
  Status FeedStdinPipe(std::string_view data, std::chrono::milliseconds timeout);

  // Collected output of kCapture streams (after Wait).
  const std::string& CapturedOut() const { return out_; }
  const std::string& CapturedErr() const { return err_; }
  // The child wrote more than MaxOutput bytes and was killed for it.
  bool OutputOverLimit() const { return overLimit_; }

  pid_t Pid() const { return pid_; }
  // The status the child exited with (after Wait); nothing when it was
  // killed by a signal or has not been waited for.
  std::optional<int> ExitStatus() const { return exitStatus_; }
  // Sends `sig` to the child if it has not been reaped; errors are ignored.
  void Signal(int sig);

 private:
  Status reap();

  std::string name_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdinPipe_, stdoutPipe_;
  UniqueFd feedFd_, outFd_, errFd_;
  std::string out_, err_;
  bool overLimit_ = false;
  std::optional<int> exitStatus_;
  std::chrono::steady_clock::time_point deadline_{};
  std::mutex mu_;  // guards pidfd_ against the cancellation callback
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

}  // namespace vup::os
