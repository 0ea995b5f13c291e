// `vup doctor`: one report, in plain lines, of what vup sees on this
// machine (display server, clipboard tools, the monitors recording this
// history, what they last recorded and refused, the history file, the
// configuration, the systemd unit), with what to do about each problem.
// Exit status 0 when nothing is wrong, 1 otherwise; warnings alone do not
// change the status.
#include "cmd/doctor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "cmd/root.hpp"
#include "cmd/service.hpp"
#include "config/duration.hpp"
#include "database/codec.hpp"
#include "database/database.hpp"
#include "database/ids.hpp"
#include "database/snapshot.hpp"
#include "os/chunks.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/output.hpp"
#include "os/pidfile.hpp"
#include "os/process.hpp"
#include "os/procinfo.hpp"
#include "os/replace.hpp"
#include "service/pause.hpp"
#include "service/state.hpp"
#include "text/text.hpp"
#include "text/time.hpp"

namespace vup::cmd {

namespace {

// Anything from outside (environment, files, other programs) as it is shown.
std::string shown(std::string_view s) { return text::ShowControls(s); }
// Control characters are made visible before the quotes go round the text.
std::string inQuotes(std::string_view s) { return "\"" + shown(s) + "\""; }

// Collects the whole report as text, printed once by doctorAction. The two counters choose the
// closing line, and problems alone set the exit status. The tool checks fill in stalled, which
// monitors reads later, so the checks have to run in that order.
struct Report {
  std::string out;
  int problems = 0;
  int warnings = 0;
  // Why no monitor can record now although one runs (the display server
  // does not answer), or empty.
  std::string stalled;
  // A thread is still inside the display library: the process must end
  // without running the library's exit handlers under it.
  bool abandonedThread = false;

  void Line(const std::string& s) { out += s + "\n"; }
  void Problem(const std::string& what, const std::string& todo) {
    ++problems;
    out += "Problem: " + what + ". " + todo + "\n";
  }
  void Warning(const std::string& what, const std::string& todo) {
    ++warnings;
    out += "Warning: " + what + ". " + todo + "\n";
  }
};

// A variable that is set but empty counts as not set, so an empty WAYLAND_DISPLAY lets DISPLAY
// decide.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A child's standard output (or error), bounded in time and size.
struct Ran {
  // started tells a program that could not be launched from one that ran and failed; ok is the
  // outcome of waiting for it.
  bool started = false;
  bool ok = false;
  std::string out, err;
};

// Runs a tool without letting it hold up or flood the report: it gets 3 seconds and 64 KiB of
// output. Callers see a failure as empty output and false marks, not as an error to pass on.
Ran run(const std::string& program, std::vector<std::string> args) {
  os::Command c(program, std::move(args));
  c.Stdout = os::Stdio::kCapture;
  c.Stderr = os::Stdio::kCapture;
  c.Timeout = std::chrono::milliseconds(3000);
  c.MaxOutput = 64 << 10;
  Ran r;
  if (!c.Start()) return r;
  r.started = true;
  r.ok = static_cast<bool>(c.Wait());
  r.out = c.CapturedOut();
  r.err = c.CapturedErr();
  return r;
}

// `s` as one word for a shell, in single quotes when it needs them.
std::string shellWord(const std::string& s) {
  // An empty string is not plain: it has to become '' or the shell would see no word at all.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789/._-+,=:@%") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  // A single quote cannot appear inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string firstLine(std::string_view s) {
  // Without a line feed, find gives npos and the whole text is kept. The cut at 200 comes before
  // the control characters are made visible, so the shown text can be longer.
  s = s.substr(0, s.find('\n'));
  return shown(text::CutAtCharacter(s, 200));
}

// ---- display server and tools ----------------------------------------

clipboard::DisplayServer displayServer(Report& r) {
  // Wayland is tested first and so wins when both variables are set. The result decides which tool
  // checks run and is passed on to ReportKeepClipboard.
  const auto wayland = env("WAYLAND_DISPLAY"), x11 = env("DISPLAY");
  if (wayland) {
    std::string line = "Display server: Wayland, because WAYLAND_DISPLAY is set (" + inQuotes(*wayland) + ")";
    if (x11) line += "; DISPLAY is set too (" + inQuotes(*x11) + "), and Wayland is chosen when both are";
    r.Line(line);
    return clipboard::DisplayServerWayland;
  }
  if (x11) {
    r.Line("Display server: X11, because DISPLAY is set (" + inQuotes(*x11) + ") and WAYLAND_DISPLAY is not");
    return clipboard::DisplayServerX11;
  }
  r.Problem("no display server: neither WAYLAND_DISPLAY nor DISPLAY is set, so vup reaches no clipboard",
            "Run vup in your desktop session; for the systemd unit, have the session import them "
            "(systemctl --user import-environment WAYLAND_DISPLAY DISPLAY)");
  return clipboard::DisplayServerUnknown;
}

}  // namespace

// Uses the singular for exactly 1, so a count of 0 reads "0 entries".
std::string DoctorPlural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string DoctorAgo(const text::Time& t) {
  // A time in the future, as after the clock was set back, counts as 0 seconds ago instead of
  // giving a negative age.
  const int64_t s = std::max<int64_t>(0, os::Now().unix - t.unix);
  std::string n;
  // The age is in the largest unit that fits, rounded down: 90 s gives "1m", and 7199 s gives "1h"
  // because 7199 / 3600 is 1.
  if (s < 60) {
    n = std::to_string(s) + "s";
  } else if (s < 3600) {
    n = std::to_string(s / 60) + "m";
  } else if (s < 86400) {
    n = std::to_string(s / 3600) + "h";
  } else {
    n = std::to_string(s / 86400) + "d";
  }
  return text::FormatDateTime(os::InLocalZone(t)) + " (" + n + " ago)";
}

// Finds "wl-clipboard " anywhere in the output and reads the numbers after it. "wl-clipboard
// 2.2.1" gives {2, 2, 1} and "wl-clipboard 2.2" gives {2, 2, 0}; a major number without a minor
// one gives nothing. Text after the last number is ignored.
std::optional<std::array<int, 3>> ParseWlClipboardVersion(std::string_view versionOutput) {
  const std::string_view head = "wl-clipboard ";
  const size_t at = versionOutput.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = versionOutput.substr(at + head.size());
  // A number of at most six digits at the front of `rest`, taken off it.
  const auto number = [&]() -> std::optional<int> {
    size_t n = 0;
    int value = 0;
    // Six digits keep the value within an int. A seventh digit stays in `rest`, so an overlong
    // major number fails the test for "." below.
    while (n < rest.size() && n < 6 && rest[n] >= '0' && rest[n] <= '9')
      value = value * 10 + (rest[n++] - '0');
    if (n == 0) return std::nullopt;
    rest.remove_prefix(n);
    return value;
  };
  std::array<int, 3> v{0, 0, 0};
  const auto major = number();
  if (!major || !rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  const auto minor = number();
  if (!minor) return std::nullopt;
  v[0] = *major;
  v[1] = *minor;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    // The third number is optional: a dot with no digits after it leaves it at 0.
    v[2] = number().value_or(0);
  }
  return v;
}

namespace {

// Checks each tool separately, since either may be missing, then probes the compositor with
// wl-paste. Nothing here stops the report; findings go into `r`.
void waylandTools(Report& r) {
  for (const char* tool : {"wl-paste", "wl-copy"}) {
    auto path = os::LookPath(tool);
    if (!path) {
      r.Problem(std::string(tool) + " is not installed (not found on PATH)",
                "Install wl-clipboard (apt install wl-clipboard)");
      continue;
    }
    const Ran version = run(*path, {"--version"});
    // Just the output is judged, not the exit status: a tool that fails or times out before naming
    // its version ends up as "version unknown".
    const auto v = ParseWlClipboardVersion(version.out);
    if (!v) {
      r.Line(std::string(tool) + ": " + shown(*path) + ", version unknown");
      r.Warning(std::string(tool) + " --version does not name a wl-clipboard version",
                "vup needs wl-clipboard; 2.2 or later tells it which copies are secret");
      continue;
    }
    const std::string name =
        std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]);
    r.Line(std::string(tool) + ": " + shown(*path) + ", wl-clipboard " + name);
    // Compares major, then minor: 1.9 and 2.1 are older than 2.2, 2.2 and 3.0 are not. Testing
    // this for wl-paste alone keeps the warning from appearing twice.
    if (std::string_view(tool) == "wl-paste" && ((*v)[0] < 2 || ((*v)[0] == 2 && (*v)[1] < 2))) {
      r.Warning("wl-clipboard " + name +
                    " is older than 2.2, which tells vup when a password manager marks a copy as secret "
                    "(CLIPBOARD_STATE=sensitive): such copies are recorded",
                "Before you copy a password, run vup service pause --next, and the next text copied is "
                "left out (or vup service pause, then vup service resume); where your system offers "
                "wl-clipboard 2.2 or later, it does this by itself");
    }
  }
  if (auto paste = os::LookPath("wl-paste")) {
    // Listing the types serves as a connection test. wl-paste also fails when the clipboard is
    // empty, so the error text is searched for the connection message instead of trusting the exit
    // status.
    const Ran types = run(*paste, {"--list-types"});
    if (types.started && types.err.find("Failed to connect") != std::string::npos) {
      r.Problem("wl-paste cannot reach the compositor: " + firstLine(types.err),
                "Check that WAYLAND_DISPLAY (and XDG_RUNTIME_DIR) name your running Wayland session");
      // Makes monitors show each running monitor as stalled instead of recording.
      r.stalled = "the compositor cannot be reached";
    }
  }
}

// Also runs when no display server was found. It then still reports on the libraries and stops
// where DISPLAY is needed.
void x11Tools(Report& r) {
  // The versioned library name is tried first, the plain one when that fails; either is enough.
  const bool xlib = os::LibraryLoadable("libX11.so.6") || os::LibraryLoadable("libX11.so");
  const bool xfixes = os::LibraryLoadable("libXfixes.so.3") || os::LibraryLoadable("libXfixes.so");
  r.Line(std::string("Xlib: ") + (xlib ? "loadable" : "cannot be loaded") +
         "; XFixes: " + (xfixes ? "loadable" : "cannot be loaded"));
  if (!xlib) {
    r.Problem("libX11 cannot be loaded, so vup reaches no X11 clipboard",
              "Install it (apt install libx11-6)");
    // Without Xlib there is no display to open, so the remaining checks would add nothing.
    return;
  }
  if (!xfixes) {
    r.Warning(
        "libXfixes cannot be loaded: vup looks at the clipboard once a second instead of being told of "
        "each change, and misses a text replaced within that second",
        "Install it (apt install libxfixes3)");
  }
  const auto display = env("DISPLAY");
  if (!display) return;  // already a problem of its own
  // Opening a display waits for the server's answer, which a stopped server
  // never gives: the open runs on a thread of its own, waited for a while.
  auto opened = std::make_shared<std::promise<bool>>();
  // The thread shares ownership of the promise, so it can still set the value after this function
  // has returned. A future taken from a promise does not block when destroyed, unlike one from
  // std::async, so giving up after the wait really does return.
  std::future<bool> answer = opened->get_future();
  std::thread([opened] { opened->set_value(static_cast<bool>(clipboard::New())); }).detach();
  if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    r.Problem("the X display " + inQuotes(*display) + " does not answer (waited 3 s)",
              "Check that its X server runs and is not stopped");
    // The detached thread may still be waiting for the server, so doctorAction has to end the
    // process without the usual cleanup.
    r.abandonedThread = true;
    r.stalled = "the X display " + inQuotes(*display) + " does not answer";
    return;
  }
  // The server answered in time, but clipboard::New did not succeed.
  if (!answer.get()) {
    r.Problem("the X display " + inQuotes(*display) + " cannot be opened",
              "Check that DISPLAY names your running X server");
    r.stalled = "the X display " + inQuotes(*display) + " cannot be opened";
  }
}

// ---- monitors and what they recorded -----------------------------------

std::optional<int64_t> pidIn(const std::string& path) {
  // Gives nothing when the file holds no readable text or no valid PID. It does not check that the
  // process exists; monitors does that.
  auto read = os::ReadPidFile(path);
  if (read.kind != os::PidFileText::kText) return std::nullopt;
  auto pid = os::ParsePidText(read.text);
  if (!pid) return std::nullopt;
  return *pid;
}

// The process runs inside the systemd user unit vup.service.
bool inUnit(int64_t pid) {
  // The kernel lists a process's control groups here, and systemd names the group after the unit.
  // If the file cannot be read, say because the process has just ended, the answer is false and
  // monitors picks another label.
  auto cgroup = os::ReadRegularFile("/proc/" + std::to_string(pid) + "/cgroup", 64 << 10);
  return cgroup && cgroup->find("/vup.service") != std::string::npos;
}

// ", recording", or how it is paused, as the pause file says.
std::string recordingState(Report& r) {
  // Returns the ending of a monitor's line and may add a warning of its own. An unreadable pause
  // file counts as a pause here, just as `vup --copy -` treats it.
  auto pause = service::ReadPause(getPauseFile());
  if (!pause) {
    r.Warning(
        "the pause file cannot be read, so every monitor counts as paused: " + shown(pause.error().Text()),
        "vup service resume removes it");
    return ", paused (the pause file cannot be read)";
  }
  const int64_t now = service::NowUnix();
  std::string out;
  // A pause with an end time shows that time; one without lasts until it is resumed.
  if (pause->PausedAt(now)) {
    out = pause->untilUnix ? ", recording paused until " + service::FormatUntil(*pause->untilUnix)
                           : ", recording paused (vup service resume records again)";
  } else {
    out = ", recording";
  }
  // The skip mark is independent of a pause, so it is added to either text.
  if (pause->skipNext) out += "; the next text copied is skipped";
  return out;
}

// Lists the monitors from three sources, each PID once, and judges their number: none is a
// problem, more than one a warning. Must run after the tool checks, since r.stalled replaces the
// pause state in the lines.
void monitors(Report& r, const std::optional<service::MonitorState>& state) {
  // Read before any monitor is looked for, so a broken pause file is reported even when none is
  // running.
  const std::string recording = recordingState(r);
  const auto daemon = pidIn(getPidFile());
  // Every monitor of this configuration, whoever started it: the daemon of
  // the PID file, the processes that run one with this HOME, and the one
  // that last wrote the state file.
  std::vector<int64_t> pids;
  // A PID file can outlive its daemon, and its number may since belong to another process, so the
  // PID counts after the process is confirmed to be a monitor.
  if (daemon && os::IsMonitorProcess(*daemon)) {
    pids.push_back(*daemon);
  } else if (daemon) {
    r.Warning("the PID file names PID " + std::to_string(*daemon) + ", which is no running monitor",
              "vup service status removes it; vup service start starts a new daemon");
  }
  for (const int64_t pid : os::MonitorsWithHome(env("HOME").value_or(""))) {
    // The daemon from the PID file can turn up in this search too; without the test it would be
    // listed twice and set off the warning about several monitors.
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  // The state file adds a monitor that the first two sources did not find. Its PID may be stale or
  // reused, hence the check that it is a vup process.
  if (state && state->pid > 0 && std::find(pids.begin(), pids.end(), state->pid) == pids.end() &&
      os::IsVupProcess(state->pid)) {
    pids.push_back(state->pid);
  }
  for (const int64_t pid : pids) {
    // The unit test comes first, so a monitor inside the unit is labelled as such even when the
    // PID file names it. Comparing with an empty `daemon` is false, which leaves "foreground".
    std::string kind = inUnit(pid) ? "systemd unit vup.service" : pid == daemon ? "daemon" : "foreground";
    std::string line = "Monitor: " + kind + ", PID " + std::to_string(pid);
    // The backend in the state file belongs to the monitor that wrote it, so the others are listed
    // without one.
    if (state && state->pid == pid && !state->backend.empty()) line += ", backend " + shown(state->backend);
    // A monitor whose display server does not answer records nothing,
    // whatever the pause file says.
    r.Line(line + (r.stalled.empty() ? recording : ", stalled: " + r.stalled));
  }
  if (pids.size() > 1) {
    r.Warning(
        std::to_string(pids.size()) + " monitors record this history, and each copy is seen by all of them",
        "Keep one: the daemon (vup service stop) or the systemd unit (systemctl --user disable --now vup), "
        "and end other foreground runs");
  }
  if (pids.empty()) {
    r.Problem("no monitor is recording this history: nothing you copy is kept",
              "Start one: vup service start, or systemctl --user enable --now vup.service");
  }
}

// Reasons that are the user's own choice, not a fault.
bool intended(std::string_view reason) {
  // Matches how the refusal reasons in the state file begin. These prefixes must follow the
  // monitor's wording, or a size limit or pause chosen by the user would be reported as a problem.
  return reason.starts_with("text of ") || reason.starts_with("recording paused") ||
         reason.starts_with("skipped");
}

void recording(Report& r, const std::optional<service::MonitorState>& state) {
  if (!state) {
    r.Line("Last text recorded: unknown (no monitor has written " + shown(service::StateFilePath()) +
           " yet)");
    return;
  }
  r.Line("Last text recorded: " + (state->recorded ? DoctorAgo(*state->recorded) : std::string("none yet")));
  if (!state->refused) return;
  r.Line("Last text not recorded: " + DoctorAgo(*state->refused) + ": " + shown(state->reason));
  // A refusal matters while nothing has been recorded after it. Recorded at 10:00 and refused at
  // 10:05 is a problem unless the reason is intended; once a text is recorded at 10:06, the
  // refusal is just a line in the report.
  const bool latest = !state->recorded || state->refused->After(*state->recorded);
  if (latest && !intended(state->reason)) {
    r.Problem("the monitor could not record the last text: " + shown(state->reason),
              "Remove the cause; the monitor tries again with the next copy");
  }
}

// ---- the history ---------------------------------------------------------

void history(Report& r) {
  // Reports on the history file without changing it: whether it exists or could be created,
  // whether it loads, how its lines compare with its entries, who may read it and how many IDs are
  // left. Each failure that makes the later steps pointless returns early.
  const std::string path = cfg.DBPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // The monitor makes the missing directories and the file: say so only
    // where it can.
    if (auto ok = os::CheckCanCreateIn(os::DirName(path)); !ok) {
      r.Problem("the history " + shown(path) +
                    " cannot be created, so nothing you copy can be kept: " + shown(ok.error().Text()),
                "Set dbLocation to a path in a directory of yours, such as ~/.vup.db");
      return;
    }
    r.Line("History: " + shown(path) + ", not created yet (the monitor creates it with the first text)");
    return;
  }
  // stat follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) {
    r.Problem("the history " + shown(path) + " is not a regular file",
              "Move it away, or set dbLocation to a file");
    return;
  }
  auto db = database::Database::Load(path);
  if (!db) {
    r.Problem("the history cannot be read: " + shown(db.error().Text()), "Check its permissions");
    return;
  }
  // Lines counted in one pass over the file in pieces; the bytes after the
  // last line feed are kept (up to a line's limit) to tell a cut append.
  int64_t lineFeeds = 0;
  std::string tail;
  bool tailTooLong = false;
  auto scanned = os::ReadInChunks(path, 1 << 16, [&](std::string_view chunk) {
    // Each line feed ends a line, so the tail gathered so far is dropped. For the pieces "ab\ncd"
    // and "e\nf", the first leaves the tail "cd", the second completes that line and leaves "f",
    // with 2 line feeds counted.
    for (size_t at = chunk.find('\n'); at != std::string_view::npos; at = chunk.find('\n')) {
      ++lineFeeds;
      tail.clear();
      tailTooLong = false;
      chunk.remove_prefix(at + 1);
    }
    if (!tailTooLong) {
      // Takes at most one byte more than a line may have, which is enough to tell that the tail is
      // too long and keeps memory bounded for a huge line. The subtraction cannot wrap: an
      // overlong tail is cleared and marked, and skipped until the next line feed.
      tail.append(chunk.substr(0, database::kMaxLineBytes + 1 - tail.size()));
      if (tail.size() > database::kMaxLineBytes) {
        tailTooLong = true;
        tail.clear();
      }
    }
    return true;
  });
  if (!scanned) {
    r.Problem("the history cannot be read: " + shown(scanned.error().Text()), "Check its permissions");
    return;
  }
  // An overlong tail was cleared, so its mark has to be tested as well; an empty tail alone does
  // not mean that the file ends in a line feed.
  const bool unterminated = tailTooLong || !tail.empty();
  const bool cut = !tailTooLong && !tail.empty() && database::CutAppend(tail);
  const int64_t count = static_cast<int64_t>((*db)->Count());
  const int64_t lines = lineFeeds + (unterminated ? 1 : 0);
  // Lines that are neither entries nor a cut append. With 12 line feeds and a cut tail there are
  // 13 lines; 10 entries then leave 13 - 10 - 1 = 2. Load and this scan read the file separately
  // and a monitor may write in between, so a negative result is raised to 0.
  const int64_t kept = std::max<int64_t>(0, lines - count - (cut ? 1 : 0));
  std::string line = "History: " + shown(path) + ", " + DoctorPlural(st.st_size, "byte", "bytes") + ", " +
                     DoctorPlural(count, "entry", "entries");
  if (kept > 0)
    line += ", " + DoctorPlural(kept, "line", "lines") + " kept that " +
            (kept == 1 ? "is not an entry" : "are not entries");
  if (const size_t pins = (*db)->PinnedCount(); pins > 0) line += ", " + std::to_string(pins) + " pinned";
  r.Line(line);
  if (cut) {
    r.Line(
        "History: it ends with an append cut short (a writer was killed midway); readers ignore it and the "
        "next change drops it");
  }
  // Any permission bit for group or others sets this off: 0644 & 077 is 044, while 0600 gives 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // The mask drops the file type bits, so a mode prints as four octal digits such as 0644, which
    // fit the buffer with their terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    r.Warning("the history (mode " + std::string(mode) + ") can be read by other users",
              "Make it yours alone: chmod 600 " + shown(shellWord(path)));
  }

  // IDs of the store's own form; others take none of the 65,536.
  constexpr int64_t kIDs = database::kIDSpace;
  const int64_t used = static_cast<int64_t>((*db)->Current().HexInUse());
  r.Line("IDs: " + std::to_string(used) + " of " + std::to_string(kIDs) + " in use (" +
         std::to_string(used * 100 / kIDs) + "%)");
  // Tests for 90% in whole numbers, without rounding. Of 65,536 IDs, 58,982 in use give 589,820,
  // below 589,824; one more gives 589,830 and the warning.
  if (used * 10 >= kIDs * 9) {
    r.Warning("the history uses " + std::to_string(used * 100 / kIDs) +
                  "% of its IDs: once all are taken, new copies cannot be recorded",
              cfg.MaxEntries > 0 ? "Lower maxEntries in the configuration (50000 leaves room)"
                                 : "Set maxEntries in the configuration (50000 leaves room)");
  }
}

// ---- configuration -------------------------------------------------------

void configuration(Report& r) {
  // A configuration error found at startup ends this part, because the settings lines below would
  // show the defaults as if they were the user's.
  if (cfgError) {
    // The rest of the report went on with the defaults.
    r.Problem(
        "the configuration cannot be used, so every command but this one fails: " + shown(cfgError->Text()),
        "Correct it; this report uses the defaults");
    return;
  }
  auto file = config::InspectFile();
  if (!file) {
    r.Problem("the configuration cannot be read: " + shown(file.error().Text()), "Correct the file");
    return;
  }
  r.Line("Configuration: " + (file->path.empty() ? std::string("none (the defaults)") : shown(file->path)));
  // Zero and negative values both mean that there is no limit, and the number is shown with that
  // note.
  const auto limit = [](int64_t n) { return n > 0 ? std::to_string(n) : std::to_string(n) + " (no limit)"; };
  r.Line("Settings: defaultLimit " + limit(cfg.DefaultLimit) + ", maxEntrySize " + limit(cfg.MaxEntrySize) +
         ", maxEntries " + limit(cfg.MaxEntries) + ", maxAge " +
         (cfg.MaxAge.count() > 0 ? config::FormatDuration(cfg.MaxAge) : std::string("0 (never)")) +
         ", dedupe " + shown(cfg.Dedupe));
  for (const auto& key : file->unknownKeys) {
    r.Problem("the configuration has a key vup does not read, " + inQuotes(key) + ", so it has no effect",
              "Correct its spelling or remove it (the keys are defaultLimit, dbLocation, maxEntrySize, "
              "maxEntries, maxAge, dedupe, syncDir and device)");
  }
  // A value equal to the line limit is already too large, since the line also holds the ID, the
  // time and the member names around the text.
  if (cfg.MaxEntrySize >= static_cast<int64_t>(database::kMaxLineBytes)) {
    r.Warning("maxEntrySize " + std::to_string(cfg.MaxEntrySize) +
                  " is beyond what a history line holds: texts of about 1 MiB or more are never recorded",
              "Set it below " + std::to_string(database::kMaxLineBytes) + ", or to 0");
  }
  // Exactly 65536 is accepted: that many entries can exist, so the limit can still be reached.
  if (cfg.MaxEntries > 65536) {
    r.Problem("maxEntries " + std::to_string(cfg.MaxEntries) +
                  " is more than the 65536 IDs a history has, so the limit is never reached",
              "Set it to 65536 or less (50000 leaves room)");
  }
}

// ---- the sync folder (doctor_sync.cpp) ------------------------------------

void syncFolder(Report& r) {
  // Report is private to this file, so the sync check gets two callbacks instead. They capture `r`
  // by reference and must not be kept beyond the call.
  ReportSyncFolder(
      cfg, config::ConfigDir(), [&](const std::string& line) { r.Line(line); },
      [&](const std::string& what, const std::string& todo) { r.Problem(what, todo); });
}

// ---- the systemd unit ----------------------------------------------------

std::optional<std::string> unitFile() {
  // Returns the first regular vup.service found, looking in the user's configuration directory
  // first and in /usr/lib last. An empty XDG variable counts as unset and falls back to the
  // directory under HOME.
  const std::string home = env("HOME").value_or("");
  const std::string configHome = env("XDG_CONFIG_HOME").value_or(home + "/.config");
  const std::string dataHome = env("XDG_DATA_HOME").value_or(home + "/.local/share");
  for (const std::string& dir :
       {configHome + "/systemd/user", std::string("/etc/systemd/user"), dataHome + "/systemd/user",
        std::string("/usr/local/share/systemd/user"), std::string("/usr/share/systemd/user"),
        std::string("/usr/local/lib/systemd/user"), std::string("/usr/lib/systemd/user")}) {
    struct stat st;
    const std::string path = dir + "/vup.service";
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

// Looks for a line that starts with "NAME=" and has something after it. Matching at the start of
// the line keeps "WAYLAND_DISPLAY=wayland-0" from counting as DISPLAY, and an empty value counts
// as not imported.
bool hasVariable(std::string_view environment, std::string_view name) {
  const std::string head = std::string(name) + "=";
  size_t start = 0;
  while (start < environment.size()) {
    size_t end = environment.find('\n', start);
    // The last line may have no line feed; it then runs to the end of the text.
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view line = environment.substr(start, end - start);
    if (line.starts_with(head) && line.size() > head.size()) return true;
    start = end + 1;
  }
  return false;
}

// Asks systemctl step by step and stops at the first question that gets no answer, printing what
// is known so far. A missing unit is no problem, since the daemon can do the recording.
void unit(Report& r) {
  const auto file = unitFile();
  if (!file) {
    r.Line("Systemd unit: not installed (vup service start runs the monitor instead)");
    return;
  }
  auto systemctl = os::LookPath("systemctl");
  if (!systemctl) {
    r.Line("Systemd unit: " + shown(*file) + "; systemctl is not installed, so its state is unknown");
    return;
  }
  // systemctl exits with a failure status for a unit that is merely disabled or inactive, so both
  // answers are read from the output. Empty output is what means that the manager could not be
  // asked.
  const Ran enabled = run(*systemctl, {"--user", "is-enabled", "vup.service"});
  const std::string state = firstLine(enabled.out);
  if (state.empty()) {
    r.Line("Systemd unit: " + shown(*file) + "; the user's systemd manager cannot be asked (" +
           firstLine(enabled.err) + ")");
    return;
  }
  const Ran active = run(*systemctl, {"--user", "is-active", "vup.service"});
  const std::string activity = firstLine(active.out);
  if (activity.empty()) {
    r.Line("Systemd unit: " + shown(*file) + ", " + state + "; whether it runs is unknown (" +
           firstLine(active.err) + ")");
    return;
  }
  r.Line("Systemd unit: " + shown(*file) + ", " + state + ", " + activity);
  if (activity == "failed") {
    r.Problem("the systemd unit has failed",
              "See journalctl --user -u vup, then systemctl --user restart vup");
  }
  // The manager's environment matters to a unit that is started with the session or is running
  // now; for any other the question is skipped.
  if (state != "enabled" && activity != "active") return;
  const Ran environment = run(*systemctl, {"--user", "show-environment"});
  // Here the exit status does count: without a proper answer, both variables would be reported as
  // not imported.
  if (!environment.ok) return;
  const bool wayland = hasVariable(environment.out, "WAYLAND_DISPLAY");
  const bool x11 = hasVariable(environment.out, "DISPLAY");
  r.Line(std::string("Systemd environment: WAYLAND_DISPLAY ") + (wayland ? "imported" : "not imported") +
         ", DISPLAY " + (x11 ? "imported" : "not imported"));
  // One of the two variables is enough for the monitor to reach a clipboard.
  if (!wayland && !x11) {
    r.Problem(
        "the systemd user manager has neither WAYLAND_DISPLAY nor DISPLAY, so the unit's monitor "
        "reaches no clipboard",
        "Have your session import them: systemctl --user import-environment WAYLAND_DISPLAY DISPLAY");
  }
}

// Runs the checks in turn on one Report. They write to it instead of ending the process, so one
// problem does not hide the next. The tool checks must precede monitors, which prints what they
// found about a stalled display.
void doctorAction(Command&, const std::vector<std::string>&) {
  Report r;
  const auto server = displayServer(r);
  // An unknown display server also takes the X11 branch, which copes with a missing DISPLAY.
  if (server == clipboard::DisplayServerWayland) {
    waylandTools(r);
  } else {
    x11Tools(r);
  }
  // Stays empty when the state file cannot be read; the later parts accept that and say less.
  std::optional<service::MonitorState> state;
  if (auto read = service::ReadState(service::StateFilePath()); read) {
    state = *read;
  } else {
    r.Warning("the monitor's state file cannot be read: " + shown(read.error().Text()),
              "Remove it; the monitor writes a new one");
  }
  monitors(r, state);
  recording(r, state);
  history(r);
  configuration(r);
  ReportKeepClipboard(
      server, state, [&](const std::string& s) { r.Line(s); },
      [&](const std::string& w, const std::string& t) { r.Warning(w, t); });
  syncFolder(r);
  unit(r);
  if (r.problems == 0 && r.warnings == 0) {
    r.Line("All is well.");
  } else if (r.problems == 0) {
    r.Line("No problem found, " + DoctorPlural(r.warnings, "warning", "warnings") + " to read above.");
  } else {
    r.Line(DoctorPlural(r.problems, "problem", "problems") +
           (r.warnings > 0 ? " and " + DoctorPlural(r.warnings, "warning", "warnings") : std::string()) +
           " found.");
  }
  // The report has to go out before either of the exits below.
  sayOut(r.out);
  // _Exit runs no exit handlers and no static destructors, and gives the same status as the normal
  // way out.
  if (r.abandonedThread) std::_Exit(r.problems > 0 ? 1 : 0);
  // With warnings alone the action returns normally, and Execute yields 0.
  if (r.problems > 0) std::exit(1);
}

}  // namespace

void AddDoctorCommand(Command& root) {
  // Static, because the tree keeps just a pointer to the command.
  static Command doctorCmd("doctor", "Check that vup can record the clipboard",
                           "Report what vup sees: the display server, the clipboard tools, the monitors\n"
                           "recording this history and what they last recorded, the history file, the\n"
                           "configuration and the systemd unit, with what to do about each problem.\n"
                           "Exits with status 1 when something is wrong.",
                           doctorAction);
  // Lets the initializer go on when the configuration does not load, so that configuration can
  // report the error held in cfgError.
  doctorCmd.RunsWithBrokenConfig = true;
  root.AddCommand(&doctorCmd);
}

}  // namespace vup::cmd
