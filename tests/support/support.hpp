// Test helpers: a throw-away HOME, and running the built vup binary (or any
// program) with chosen arguments, environment and input, capturing its output.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vup::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
bool Exists(const std::string& path);
// The permission bits of `path` (following symlinks); fails the test when it
// cannot be examined.
unsigned ModeOf(const std::string& path);

struct RunResult {
  int status = -1;       // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;                 // without argv[0]
  std::map<std::string, std::string> env;        // the whole environment
  std::string input;                             // fed to standard input
  std::string cwd;                               // empty: unchanged
  std::chrono::milliseconds timeout{30000};      // killed after this
};

// Runs `program` and waits for it.
RunResult Run(const std::string& program, const RunOptions& opts);

// The environment for running vup in a test: HOME, PATH, and nothing of the
// desktop (no DISPLAY, no WAYLAND_DISPLAY) unless added.
std::map<std::string, std::string> BaseEnv(const std::string& home);

// Runs the built vup binary with HOME=`home` (and `extra` environment).
RunResult RunVup(const std::string& home, std::vector<std::string> args,
                 std::map<std::string, std::string> extra = {}, std::string input = {});

// Polls `cond` until it holds or `timeout` passes; true when it held.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

inline const char* VupBinary() { return VUP_BINARY; }

// `text` as a test name: its words (runs of letters and digits) joined, each
// starting with a capital ("home in every form" -> "HomeInEveryForm").
std::string ReadableName(std::string_view text);

// Name generator for INSTANTIATE_TEST_SUITE_P: each case is named by its
// descriptive member, so names are stable and readable in ctest.
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, Values(...), CaseName<&Case::what>());
template <auto Field>
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return ReadableName(info.param.*Field);
  }
};

}  // namespace vup::testing
