/*
 * Gives the tests throw-away directories, small file helpers and a way to run programs under a
 * deadline. RunVup builds a clean environment with BaseEnv and hands over to Run, which feeds the
 * input and collects both outputs in a single poll loop before reaping the child. WaitFor is the
 * polling counterpart for conditions that have no descriptor to wait on. Setup failures throw
 * std::runtime_error, while a program's own failure is reported in RunResult::status.
 */
#include "support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/process.hpp"

extern char** environ;

namespace vup::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vup-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer; the
  // final path is read back from it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so links are skipped to leave their targets alone. An entry is visited
    // before the iterator steps into it, so a closed directory is opened up just in time.
    if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file; use Exists where
// the difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  // The mode counts only when the file is created, and the umask is applied to it; an existing
  // file is emptied but keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

const std::string& VupBinaryForAnyUser() {
  // Declared before copy so that the directory is there when the lambda runs. Both are static: the
  // binary is copied once per process and removed at exit.
  static TempDir dir;
  static const std::string copy = [] {
    const std::string to = dir / "vup";
    std::filesystem::copy_file(VupBinary(), to, std::filesystem::copy_options::overwrite_existing);
    // mkdtemp creates the directory with mode 0700, so another user could not reach the copy
    // without this.
    if (::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(to.c_str(), 0755) != 0)
      throw std::runtime_error("chmod " + to + ": " + std::strerror(errno));
    return to;
  }();
  return copy;
}

bool PeersRequired() {
  const char* ci = std::getenv("CI");
  // CI counts as off when unset, empty, "0" or "false"; VUP_REQUIRE_PEERS must be exactly "1" to
  // count as on.
  if (ci != nullptr && *ci != '\0' && std::string_view(ci) != "0" && std::string_view(ci) != "false")
    return true;
  const char* req = std::getenv("VUP_REQUIRE_PEERS");
  return req != nullptr && std::string_view(req) == "1";
}

// Keeps ASCII letters and digits and capitalises a letter that follows anything else: "over
// 4x-limit" becomes "Over4xLimit". The x stays small because the digit already began the word.
// Bytes of non-ASCII characters are dropped like punctuation.
std::string ReadableName(std::string_view text) {
  std::string out;
  bool start = true;
  for (const char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits beside the permissions. After a failed stat
  // the zeroed struct gives 0.
  return st.st_mode & 07777;
}

std::map<std::string, std::string> BaseEnv(const std::string& home) {
  std::map<std::string, std::string> env;
  env["HOME"] = home;
  // The index of the history goes to the throw-away home's cache, never the
  // user's own.
  env["XDG_CACHE_HOME"] = home + "/.cache";
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  // A sanitizer build's options (scripts/test-sanitizers) reach vup too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

RunResult Run(const std::string& program, const RunOptions& opts) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies on 0, 1 and 2. A stray write end in the child
  // would keep its own input from ever ending.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  const os::SpawnAttr attr;

  const os::CStringArray argv(program, opts.args);
  const os::CStringArray envp(opts.env);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }

  RunResult res;
  size_t fed = 0;
  int infd = in[1];
  // With no input the pipe is closed at once, so the child reads end of file. Otherwise it is made
  // non-blocking, so a child that is slow to read cannot stall the collecting of its output.
  if (opts.input.empty()) {
    ::close(infd);
    infd = -1;
  } else {
    ::fcntl(infd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  // Ends when both outputs reach end of file, not when the child exits: a background helper that
  // still holds one of them keeps the loop going until the deadline.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (infd >= 0) fds[n++] = {infd, POLLOUT, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      // The child is still reaped below, so a timeout normally shows as status 137 (128 +
      // SIGKILL).
      break;
    }
    int pr = ::poll(fds, n, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == infd) {
        ssize_t w = ::write(infd, opts.input.data() + fed, opts.input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // Closing after the last byte is what tells the child that its input is complete.
        if (w < 0 || fed == opts.input.size()) {
          ::close(infd);
          infd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[i].fd == out[0])
          outOpen = false;
        else
          errOpen = false;
        continue;
      }
      (fds[i].fd == out[0] ? res.out : res.err).append(buf, static_cast<size_t>(r));
    }
  }
  // Still open when the outputs closed, or time ran out, before all input was taken.
  if (infd >= 0) ::close(infd);
  ::close(out[0]);
  ::close(err[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return res;
}

RunResult RunVup(const std::string& home, std::vector<std::string> args,
                 std::map<std::string, std::string> extra, std::string input) {
  RunOptions o;
  o.args = std::move(args);
  o.env = BaseEnv(home);
  // Entries in extra replace the defaults. An empty value stays set to empty here, whereas
  // CurrentEnv would remove the variable.
  for (auto& [k, v] : extra) o.env[k] = v;
  o.input = std::move(input);
  return Run(VupBinary(), o);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so it runs at least once, even with a zero
    // timeout, and once more after the last sleep. A slow condition can make the call outlast its
    // timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vup::testing
