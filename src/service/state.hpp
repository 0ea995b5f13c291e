// The monitor's state file: a few lines beside the log that say which
// monitor records this history, with which backend, and when it last
// recorded a text and last let one go unrecorded, and why. `vup doctor`
// reads it. It never holds anything of the clipboard's content: times,
// sizes and reasons only.
//
// The file is rewritten whole on each change (a temporary file in the same
// directory, renamed over it, mode 0600), so a reader sees the old state or
// the new, and whatever stands at its path (a symlink included) is replaced,
// never written through. Reads are bounded (kMaxStateBytes).
//
// Format, one "key value" pair per line, keys in this order, missing ones
// left out:
//   pid 1234
//   backend x11
//   started 2026-03-07T09:00:00Z
//   recorded 2026-03-07T09:05:31.5+01:00
//   refused 2026-03-07T09:06:00+01:00
//   reason text of 2000000 bytes, over maxEntrySize (1000)
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "text/time.hpp"

namespace vup::service {

inline constexpr size_t kMaxStateBytes = 4096;

struct MonitorState {
  int64_t pid = 0;
  std::string backend;  // "wayland" or "x11"
  std::optional<text::Time> started;
  std::optional<text::Time> recorded;  // the last text stored
  std::optional<text::Time> refused;   // the last text not stored
  std::string reason;                  // why that one was not stored
};

// The file's text for `s` (reasons are put on one line, control characters
// as '?', and cut to 200 bytes at a whole character).
std::string FormatState(const MonitorState& s);
// The state in `text`; lines it does not know are skipped, so an older or
// newer monitor's file still reads.
MonitorState ParseState(std::string_view text);

// ~/.config/vup/vup.state, beside the log.
std::string StateFilePath();

Status WriteState(const std::string& path, const MonitorState& s);
// nullopt when the file is missing; an error when it is not a regular file
// or larger than kMaxStateBytes.
Result<std::optional<MonitorState>> ReadState(const std::string& path);

// What a monitor keeps of its state and writes through to the file. The
// times of the last text recorded and refused carry over from the file an
// earlier monitor left. Write failures are reported once on standard error
// and otherwise ignored: the state is an aid to diagnosis, never a reason to
// stop recording. Safe for use from several threads (the backend's watch
// reports texts it gave up reading).
class StateRecorder {
 public:
  StateRecorder(std::string path, std::string backend);
  void Started();
  void Recorded();
  void Refused(std::string reason);
  MonitorState State() const;

 private:
  void write();
  mutable std::mutex mu_;
  std::string path_;
  MonitorState state_;
  bool warned_ = false;
};

}  // namespace vup::service
