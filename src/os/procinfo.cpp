/*
 * Decides from /proc whether a process ID belongs to a live process of this program, and sends
 * signals only after that check. The small readers at the top each answer one question about a
 * process, and the public functions combine them after a range check on the number. The two
 * signalling functions open a pidfd before they run the check, an order that ties check and signal
 * to one process. Nothing is remembered between calls.
 */
#include "os/procinfo.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "os/fs.hpp"

namespace vup::os {

namespace {

Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink " + path, errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Linux appends the suffix to the link of an unlinked binary, so "/opt/vup (deleted)" and
// "/opt/vup" both give "vup".
std::string baseName(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool procAvailable() {
  struct stat st;
  return ::stat("/proc/self/stat", &st) == 0;
}

bool isZombieOrGone(const std::string& dir) {
  auto stat = ReadWholeFile(dir + "/stat");
  // A stat file that cannot be read counts as gone, so the callers reject the process.
  if (!stat) return true;
  // "pid (comm) S ...": the command name may hold spaces and parentheses.
  const auto close = stat->rfind(')');
  // In "12 (a) b) S 1" the last closing parenthesis is at index 8, which puts the state at 10.
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A NUL ends an item: "a\0\0b\0" gives "a", "" and "b", with no empty item after the last NUL.
  while (start < text.size()) {
    const auto nul = text.find('\0', start);
    const auto end = nul == std::string::npos ? text.size() : nul;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool hasMonitorArgs(const std::string& dir) {
  auto cmdline = ReadWholeFile(dir + "/cmdline");
  if (!cmdline) return false;
  const std::vector<std::string> args = splitNul(*cmdline);
  // The count must match too, so "-f" or an extra argument is refused here; MonitorsWithHome is
  // looser.
  return args.size() == 4 && args[1] == "service" && args[2] == "start" && args[3] == "--foreground";
}

bool hasOurExecutable(const std::string& dir) {
  struct stat theirs, ours;
  // stat follows the link, so the same file matches whatever path it was started under. When an
  // upgrade has put a new file in place, the inodes differ and the names below decide.
  if (::stat((dir + "/exe").c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
    return true;
  }
  auto theirPath = readLink(dir + "/exe");
  auto ourPath = readLink("/proc/self/exe");
  return theirPath && ourPath && baseName(*theirPath) == baseName(*ourPath);
}

// kill(2) takes 0 and negative numbers as process groups, and a larger value would not survive the
// cast to pid_t.
bool validPid(int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

}  // namespace

Result<std::string> ExecutablePath() { return readLink("/proc/self/exe"); }

bool IsMonitorProcess(int64_t pid) {
  if (!validPid(pid)) return false;
  if (!procAvailable()) return ::kill(static_cast<pid_t>(pid), 0) == 0;
  const std::string dir = "/proc/" + std::to_string(pid);
  return !isZombieOrGone(dir) && hasMonitorArgs(dir) && hasOurExecutable(dir);
}

bool IsVupProcess(int64_t pid) {
  if (!validPid(pid)) return false;
  if (!procAvailable()) return ::kill(static_cast<pid_t>(pid), 0) == 0;
  const std::string dir = "/proc/" + std::to_string(pid);
  return !isZombieOrGone(dir) && hasOurExecutable(dir);
}

std::vector<int64_t> MonitorsWithHome(const std::string& home) {
  std::vector<int64_t> out;
  if (!procAvailable()) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const std::string want = "HOME=" + home;
  while (const dirent* d = ::readdir(proc)) {
    const std::string name = d->d_name;
    // At most nine digits, so stoll cannot throw and the value fits pid_t.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
      continue;
    const int64_t pid = std::stoll(name);
    if (pid == ::getpid()) continue;
    const std::string dir = "/proc/" + name;
    if (isZombieOrGone(dir) || !hasOurExecutable(dir)) continue;
    const std::vector<std::string> args = splitNul(ReadRegularFile(dir + "/cmdline", 64 << 10).value_or(""));
    // An unreadable cmdline has become an empty list and is skipped here; the size test also keeps
    // begin() + 3 below in range.
    if (args.size() < 3 || args[1] != "service" || args[2] != "start") continue;
    if (std::find_if(args.begin() + 3, args.end(),
                     [](const std::string& a) { return a == "-f" || a == "--foreground"; }) == args.end()) {
      continue;
    }
    const std::vector<std::string> env = splitNul(ReadRegularFile(dir + "/environ", 1 << 20).value_or(""));
    // Whole entries are compared, so a search for /home/a does not match a process with
    // HOME=/home/ab.
    if (std::find(env.begin(), env.end(), want) != env.end()) out.push_back(pid);
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end());
  return out;
}

bool SignalMonitor(int64_t pid, int sig) {
  if (!validPid(pid)) return false;
  const auto p = static_cast<pid_t>(pid);
  // A pidfd pins the process: while it is still alive at the moment of
  // sending, the number cannot have passed to another process during the
  // check, so the check was about the process that receives the signal.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
  if (fd < 0) {
    // Only ENOSYS, a kernel without pidfd_open, leads to plain kill(2); after other errors, such
    // as ESRCH for a process that is gone, nothing is sent.
    if (errno != ENOSYS) return false;
    return IsMonitorProcess(pid) && ::kill(p, sig) == 0;
  }
  bool delivered = false;
  if (IsMonitorProcess(pid)) {
    delivered = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  }
  ::close(fd);
  return delivered;
}

Delivery SignalMonitorAndWait(int64_t pid, int sig, std::chrono::milliseconds timeout) {
  if (!validPid(pid)) return Delivery::kNotDelivered;
  const auto p = static_cast<pid_t>(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
  if (fd < 0) {
    if (errno != ENOSYS || !IsMonitorProcess(pid) || ::kill(p, sig) != 0) return Delivery::kNotDelivered;
    // With no pidfd to wait on, the check is repeated every 20 ms; the one after the loop catches
    // an exit during the last sleep.
    while (std::chrono::steady_clock::now() < deadline) {
      if (!IsMonitorProcess(pid)) return Delivery::kExited;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return IsMonitorProcess(pid) ? Delivery::kStillRunning : Delivery::kExited;
  }
  if (!IsMonitorProcess(pid) || ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0) {
    ::close(fd);
    return Delivery::kNotDelivered;
  }
  // The pidfd turns readable once the process has ended.
  Delivery result = Delivery::kStillRunning;
  while (true) {
    // Worked out afresh each round, so an EINTR does not restart the full timeout. The clamp to 0
    // matters because poll takes a negative timeout as forever.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) {
      result = Delivery::kExited;
      break;
    }
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  ::close(fd);
  return result;
}

}  // namespace vup::os
