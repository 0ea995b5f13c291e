/*
 * Keeps a monitor's state in memory and mirrors it to a small text file after each event. The
 * StateRecorder constructor loads what an earlier monitor left, but writes nothing; the file
 * changes at the first call of Started, Recorded or Refused. Each of these updates the state under
 * the mutex and passes it through write, WriteState and FormatState.
 */
#include "service/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/output.hpp"
#include "os/pidfile.hpp"
#include "os/replace.hpp"
#include "text/text.hpp"

namespace vup::service {
namespace {

constexpr size_t kMaxReasonBytes = 200;

// A line feed left in a value would start a new line, which ParseState could take for another key.
std::string oneLine(std::string_view s) {
  return text::ShowControls(text::CutAtCharacter(s, kMaxReasonBytes));
}

void timeLine(std::string& out, const char* key, const std::optional<text::Time>& t) {
  if (t) out += std::string(key) + " " + text::FormatRFC3339(*t) + "\n";
}

}  // namespace

std::string FormatState(const MonitorState& s) {
  std::string out;
  if (s.pid > 0) out += "pid " + std::to_string(s.pid) + "\n";
  if (!s.backend.empty()) out += "backend " + oneLine(s.backend) + "\n";
  timeLine(out, "started", s.started);
  timeLine(out, "recorded", s.recorded);
  timeLine(out, "refused", s.refused);
  if (!s.reason.empty()) out += "reason " + oneLine(s.reason) + "\n";
  return out;
}

MonitorState ParseState(std::string_view text) {
  MonitorState s;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t sp = line.find(' ');
    // Only the first space separates, so a reason may contain spaces itself. Lines without a
    // space, blank ones included, are skipped.
    if (sp == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "pid") {
      // A pid that does not parse leaves 0, which FormatState treats as unset.
      if (auto pid = os::ParsePidText(value)) s.pid = *pid;
    } else if (key == "backend") {
      s.backend = std::string(value);
    } else if (key == "started") {
      s.started = text::ParseRFC3339(value);
    } else if (key == "recorded") {
      s.recorded = text::ParseRFC3339(value);
    } else if (key == "refused") {
      s.refused = text::ParseRFC3339(value);
    } else if (key == "reason") {
      s.reason = std::string(value);
    }
  }
  return s;
}

std::string StateFilePath() { return config::ConfigDir() + "/vup.state"; }

Status WriteState(const std::string& path, const MonitorState& s) {
  return os::ReplaceFile(path, FormatState(s), 0600);
}

Result<std::optional<MonitorState>> ReadState(const std::string& path) {
  auto text = os::ReadRegularFile(path, kMaxStateBytes, O_NOFOLLOW);
  if (!text) {
    if (text.error().Code() == ENOENT) return std::optional<MonitorState>();
    return Fail(text.error());
  }
  return std::optional<MonitorState>(ParseState(*text));
}

// A file that cannot be read counts as a missing one. The old start time also stays in memory
// until Started replaces it. The pid and backend are set after the load, since the load overwrites
// the whole state.
StateRecorder::StateRecorder(std::string path, std::string backend) : path_(std::move(path)) {
  // What an earlier monitor of this history last recorded and refused
  // still holds until this one records or refuses something.
  if (auto old = ReadState(path_); old && *old) state_ = **old;
  state_.pid = ::getpid();
  state_.backend = std::move(backend);
}

void StateRecorder::Started() {
  std::lock_guard lock(mu_);
  state_.started = os::Now();
  write();
}

void StateRecorder::Recorded() {
  std::lock_guard lock(mu_);
  state_.recorded = os::Now();
  write();
}

void StateRecorder::Refused(std::string reason) {
  std::lock_guard lock(mu_);
  state_.refused = os::Now();
  state_.reason = std::move(reason);
  write();
}

MonitorState StateRecorder::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller must hold mu_; locking it again here would deadlock. Writing under the lock keeps the
// file's contents in the order of the changes. warned_ is never reset, so a later failure stays
// silent even after a successful write.
void StateRecorder::write() {
  if (auto ok = WriteState(path_, state_); !ok && !warned_) {
    warned_ = true;
    sayErr("Error writing monitor state: " + ok.error().Text() + "\n");
  }
}

}  // namespace vup::service
