#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

extern char** environ;

namespace vup::os {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  // access alone would accept a searchable directory, hence the regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes without letting a reader that has gone away kill the process with
// SIGPIPE: the signal is blocked for this thread and a pending one consumed.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int saved = errno;
  // Only a write that failed with EPIPE raised SIGPIPE. It is taken off the pending set before the
  // old mask returns, or it would be delivered then; the zero timeout avoids waiting.
  if (w < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Wait tells a full pipe from a broken one by errno, which the calls above may have changed.
  errno = saved;
  return w;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  const char* pathEnv = std::getenv("PATH");
  // An unset PATH counts as an empty one, which LookPathIn reads as the current directory.
  return LookPathIn(name, pathEnv ? pathEnv : "");
}

Result<std::string> LookPathIn(const std::string& name, const std::string& dirs) {
  auto notFound = [&] { return Error("exec: \"" + name + "\": executable file not found in $PATH"); };
  if (name.empty()) return Fail(notFound());
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Fail(ErrnoError("exec: \"" + name + "\"", errno ? errno : ENOENT));
  }
  size_t start = 0;
  // The bound is inclusive so that an empty last entry counts: for "/bin:" start reaches 5, the
  // size, and the empty directory becomes ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (isExecutable(full)) return full;
    start = end + 1;
  }
  return Fail(notFound());
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

SpawnAttr::SpawnAttr(short extraFlags) {
  posix_spawnattr_init(&attr_);
  // A signal mask and ignored signals survive exec, so both are reset to keep this process's
  // choices from reaching the program.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

SpawnAttr::~SpawnAttr() { posix_spawnattr_destroy(&attr_); }

CStringArray::CStringArray(std::vector<std::string> items) : items_(std::move(items)) { point(); }

CStringArray::CStringArray(std::string first, const std::vector<std::string>& rest) {
  items_.reserve(rest.size() + 1);
  items_.push_back(std::move(first));
  items_.insert(items_.end(), rest.begin(), rest.end());
  point();
}

CStringArray::CStringArray(const std::map<std::string, std::string>& vars) {
  items_.reserve(vars.size());
  for (const auto& [k, v] : vars) items_.push_back(k + "=" + v);
  point();
}

// The pointers lead into the strings of items_, so items_ must not change after this. The closing
// null marks the end of the array for execve and posix_spawn.
void CStringArray::point() {
  ptrs_.reserve(items_.size() + 1);
  for (auto& s : items_) ptrs_.push_back(s.data());
  ptrs_.push_back(nullptr);
}

Command::Command(std::string name, std::vector<std::string> args)
    : name_(std::move(name)), args_(std::move(args)) {}

// The callback goes first, so none runs on a dying object. The kill comes before reap, whose
// waitpid would otherwise block for as long as the child cares to run.
Command::~Command() {
  onCancel_.reset();
  if (pid_ > 0) {
    Signal(SIGKILL);
    (void)reap();
  }
}

namespace {

// What the child's standard streams become: a descriptor of ours moved
// into place, or the null device opened there.
struct FdOp {
  int target;
  int from = -1;       // >= 0: dup2(from, target)
  int nullFlags = -1;  // >= 0: open("/dev/null", nullFlags) as target
};

// The forked child of a Command with DieWithParent: only async-signal-safe
// calls from here to execve. The parent-death signal is set first, then the
// parent is checked: one that died before the signal was armed has already
// left this child to another process.
[[noreturn]] void execChild(pid_t parent, const std::vector<FdOp>& ops, bool newSession, const char* path,
                            char* const* argv, char* const* envp, int statusFd) {
  auto fail = [statusFd](int e) {
    (void)!::write(statusFd, &e, sizeof e);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  for (const FdOp& op : ops) {
    if (op.from == op.target) {
      if (::fcntl(op.target, F_SETFD, 0) < 0) fail(errno);  // dup2 would keep close-on-exec
    } else if (op.from >= 0) {
      if (::dup2(op.from, op.target) < 0) fail(errno);
    } else {
      const int fd = ::open("/dev/null", op.nullFlags);
      if (fd < 0) fail(errno);
      if (fd != op.target) {
        if (::dup2(fd, op.target) < 0) fail(errno);
        ::close(fd);
      }
    }
  }
  if (newSession) ::setsid();
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

Status Command::Start() {
  if (Ctx && Ctx->Cancelled()) return Fail("context canceled");
  // The search uses this process's PATH, even when Env gives the child another.
  auto path = LookPath(name_);
  if (!path) return Fail(path.error());

  std::vector<FdOp> ops;
  // The child's ends of the pipes, closed here once the child has its copies.
  std::vector<UniqueFd> childEnds;
  auto cleanupFail = [&](Error e) -> Status {
    for (UniqueFd* fd : {&stdinPipe_, &stdoutPipe_, &feedFd_, &outFd_, &errFd_}) fd->reset();
    return Fail(std::move(e));
  };
  // Connects fd `target` of the child as `kind` says; `reading` tells the
  // direction seen from the child.
  auto connect = [&](int target, Stdio kind, bool childReads, UniqueFd& pipeEnd,
                     UniqueFd& captureEnd) -> bool {
    switch (kind) {
      case Stdio::kNull:
        ops.push_back({target, -1, childReads ? O_RDONLY : O_WRONLY});
        return true;
      case Stdio::kInherit:
        return true;
      case Stdio::kPipe:
      case Stdio::kCapture: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        const int child = childReads ? p[0] : p[1];
        const int mine = childReads ? p[1] : p[0];
        childEnds.emplace_back(child);
        // The pipe is close-on-exec but a dup2 copy is not, so the program keeps only the copy at
        // `target`.
        ops.push_back({target, child, -1});
        (kind == Stdio::kPipe ? pipeEnd : captureEnd).reset(mine);
        return true;
      }
    }
    return false;
  };
  UniqueFd unused;  // stderr pipes are not offered: this end is closed at once
  if (!connect(0, Stdin, true, stdinPipe_, feedFd_) || !connect(1, Stdout, false, stdoutPipe_, outFd_) ||
      !connect(2, Stderr, false, unused, errFd_))
    return cleanupFail(ErrnoError("pipe", errno));
  unused.reset();

  const CStringArray argv(name_, args_);
  std::optional<CStringArray> envp;
  char* const* envArg = environ;
  if (Env) envArg = envp.emplace(*Env).data();
  pid_t pid = -1;
  // posix_spawn has no attribute for a parent-death signal, so this case forks by hand. Linux ties
  // that signal to the thread that forked: the child is killed when that thread ends, even if the
  // process lives on.
  if (DieWithParent) {
    int st[2];
    if (::pipe2(st, O_CLOEXEC) != 0) return cleanupFail(ErrnoError("pipe", errno));
    UniqueFd statusRead(st[0]), statusWrite(st[1]);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return cleanupFail(ErrnoError("fork/exec " + *path, errno));
    if (pid == 0) execChild(parent, ops, NewSession, path->c_str(), argv.data(), envArg, statusWrite.get());
    // If the parent kept its own write end, the read below would never see end of file after a
    // successful execve.
    statusWrite.reset();
    int e = 0;
    ssize_t n;
    while ((n = ::read(statusRead.get(), &e, sizeof e)) < 0 && errno == EINTR) {
    }
    // A whole error number means the child failed before or in execve. It is collected here,
    // because pid_ is not set yet and reap would not know of it.
    if (n == static_cast<ssize_t>(sizeof e)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return cleanupFail(ErrnoError("fork/exec " + *path, e));
    }
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (const FdOp& op : ops) {
      if (op.from >= 0)
        posix_spawn_file_actions_adddup2(&fa, op.from, op.target);
      else
        posix_spawn_file_actions_addopen(&fa, op.target, "/dev/null", op.nullFlags, 0);
    }
    const SpawnAttr attr(NewSession ? POSIX_SPAWN_SETSID : 0);
    const int rc = posix_spawn(&pid, path->c_str(), &fa, attr.get(), argv.data(), envArg);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return cleanupFail(ErrnoError("fork/exec " + *path, rc));
  }
  // A write end left open here would keep Wait from ever seeing end of file on that stream.
  childEnds.clear();

  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    pidfd_.reset(pidfdOpen(pid));  // kernels without pidfds fall back to the pid
  }
  overLimit_ = false;
  // A blocking write to a full pipe could deadlock: the child may itself be stuck until Wait reads
  // its output.
  if (feedFd_) ::fcntl(feedFd_.get(), F_SETFL, O_NONBLOCK);
  if (Timeout.count() > 0) deadline_ = std::chrono::steady_clock::now() + Timeout;
  if (Ctx) {
    // Armed only after pid_ is stored, since Signal does nothing without one and the cancellation
    // would be lost.
    onCancel_.emplace(Ctx->Token(), std::function<void()>([this] { Signal(SIGKILL); }));
  }
  return {};
}

void Command::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return;
  // A pidfd stands for the process itself, so it cannot hit a later process that was given the
  // same number.
  if (pidfd_) {
    pidfdSignal(pidfd_.get(), sig);
  } else {
    ::kill(pid_, sig);
  }
}

// Gives the child end of file. Wait leaves this pipe open until the child is reaped, so a child
// that reads to the end needs this call first.
void Command::CloseStdinPipe() { stdinPipe_.reset(); }

Status Command::FeedStdinPipe(std::string_view data, std::chrono::milliseconds timeout) {
  if (!stdinPipe_) return Fail("write to " + name_ + "'s input: no pipe");
  const int fd = stdinPipe_.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  Status st;
  while (done < data.size()) {
    const ssize_t w = writeNoSigpipe(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      st = Fail(ErrnoError("write to " + name_ + "'s input", errno));
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd pf{fd, POLLOUT, 0};
    if (left <= 0 || (::poll(&pf, 1, static_cast<int>(left)) == 0)) {
      st = Fail("write to " + name_ + "'s input: it took no more within " + std::to_string(timeout.count()) +
                " ms");
      break;
    }
  }
  stdinPipe_.reset();
  return st;
}

Status Command::Wait() {
  if (pid_ <= 0) return Fail("exec: not started");
  size_t fed = 0;
  if (feedFd_ && Input.empty()) feedFd_.reset();
  bool exited = false;
  // Appends what was read from `fd` to its buffer; past MaxOutput on
  // standard output the child is killed and the rest is not read.
  const auto take = [&](UniqueFd& fd, const char* buf, size_t n) {
    std::string& to = &fd == &outFd_ ? out_ : err_;
    if (&fd == &outFd_ && MaxOutput > 0 && to.size() + n > MaxOutput) {
      // Keeps just what fits: with MaxOutput 100 and 90 bytes held, a read of 30 adds 10.
      to.append(buf, MaxOutput - to.size());
      overLimit_ = true;
      Signal(SIGKILL);
      fd.reset();
      return;
    }
    to.append(buf, n);
  };
  while (true) {
    pollfd fds[4];
    UniqueFd* owners[4] = {};
    int n = 0;
    for (UniqueFd* fd : {&feedFd_, &outFd_, &errFd_}) {
      if (!*fd) continue;
      owners[n] = fd;
      fds[n++] = {fd->get(), static_cast<short>(fd == &feedFd_ ? POLLOUT : POLLIN), 0};
    }
    const bool pipesOpen = n > 0;
    if (pidfd_ && !exited) fds[n++] = {pidfd_.get(), POLLIN, 0};
    // With the pipes closed, a pidfd keeps the loop going until the child ends. Without one there
    // is nothing left to poll, and waitpid in reap does the waiting.
    if (!pipesOpen && (exited || !pidfd_)) break;

    int timeout = -1;
    if (deadline_ != std::chrono::steady_clock::time_point{}) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Signal(SIGKILL);
        // Cleared so that the kill is sent once and the loop then waits for the child to end.
        deadline_ = {};
        continue;
      }
      // The cast dropped the fraction, so one is added to wake after the deadline, not just before
      // it: 2.7 ms becomes 2, then 3.
      timeout = static_cast<int>(left.count()) + 1;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      UniqueFd* fd = owners[i];
      // The pidfd's slot has no owner, which is how it is told from the pipes.
      if (fd == nullptr) {
        exited = true;
      } else if (fd == &feedFd_) {
        ssize_t w = writeNoSigpipe(fd->get(), Input.data() + fed, Input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // A full pipe is tried again later. A child that stopped reading is no error in itself;
        // either way, closing the pipe when all is fed gives the child its end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == Input.size()) fd->reset();
      } else if (*fd) {
        char buf[65536];
        ssize_t r = ::read(fd->get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          fd->reset();
          continue;
        }
        take(*fd, buf, static_cast<size_t>(r));
      }
    }
    // Once the child has ended, a helper it left behind may still hold the
    // pipes open: take what is there and stop.
    if (exited) {
      feedFd_.reset();
      for (UniqueFd* fd : {&outFd_, &errFd_}) {
        if (!*fd) continue;
        ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
        char buf[65536];
        ssize_t r;
        while (*fd && (r = ::read(fd->get(), buf, sizeof buf)) > 0) take(*fd, buf, static_cast<size_t>(r));
        fd->reset();
      }
    }
  }
  // Reaping comes first, so the child is collected on this path too; the limit's message then
  // replaces the "signal: killed" that the kill would give.
  Status reaped = reap();
  if (overLimit_) return Fail("output larger than " + std::to_string(MaxOutput) + " bytes");
  return reaped;
}

Status Command::reap() {
  onCancel_.reset();  // waits for a running callback; none can start after this
  int ws = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &ws, 0)) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    pid_ = -1;
    pidfd_.reset();
  }
  stdinPipe_.reset();
  stdoutPipe_.reset();
  if (r < 0) return Fail(ErrnoError("wait", errno));
  if (WIFEXITED(ws)) {
    exitStatus_ = WEXITSTATUS(ws);
    if (WEXITSTATUS(ws) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(ws)));
  }
  if (WIFSIGNALED(ws)) return Fail("signal: " + SignalName(WTERMSIG(ws)));
  return Fail("exit status " + std::to_string(ws));
}

Status Command::Run() {
  // A failed start leaves no child to wait for.
  if (auto s = Start(); !s) return s;
  return Wait();
}

}  // namespace vup::os
