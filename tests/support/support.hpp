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
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;             // without argv[0]
  std::map<std::string, std::string> env;    // the whole environment
  std::string input;                         // fed to standard input
  std::string cwd;                           // empty: unchanged
  std::chrono::milliseconds timeout{30000};  // killed after this
};

// Runs `program` and waits for it.
RunResult Run(const std::string& program, const RunOptions& opts);

// The environment for running vup in a test: HOME, XDG_CACHE_HOME (in it), PATH, LANG, the
// sanitizers' options when set, and nothing of the desktop (no DISPLAY, no
// WAYLAND_DISPLAY) unless added.
std::map<std::string, std::string> BaseEnv(const std::string& home);

// Runs the built vup binary with HOME=`home` (and `extra` environment).
RunResult RunVup(const std::string& home, std::vector<std::string> args,
                 std::map<std::string, std::string> extra = {}, std::string input = {});

// Polls `cond` until it holds or `timeout` passes; true when it held.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

inline const char* VupBinary() { return VUP_BINARY; }

// A copy of the built vup binary that any user can run: in a directory of
// the test's own under $TMPDIR (mode 0755, removed at exit), made once per
// process. For tests that run vup as another user, whom the build tree may
// be closed to (a clone in a home directory of mode 0700).
const std::string& VupBinaryForAnyUser();

// True when a missing test peer (a server, a shell, a tool) must fail the
// test rather than skip it: when CI is set (and not "0" or "false"), or
// VUP_REQUIRE_PEERS=1 as `make test` sets it.
bool PeersRequired();

}  // namespace vup::testing

// Ends the test for a missing peer: a skip that says `what` (ctest counts it
// as skipped), or a failure naming it where peers are required.
#define VUP_MISSING_PEER(what)                                                 \
  do {                                                                         \
    if (::vup::testing::PeersRequired()) {                                     \
      GTEST_FAIL() << what << " (required: CI or VUP_REQUIRE_PEERS=1 is set)"; \
    } else {                                                                   \
      GTEST_SKIP() << what;                                                    \
    }                                                                          \
  } while (0)

namespace vup::testing {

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
