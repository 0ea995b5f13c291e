// The pause of recording: the user's decision about this history, kept in
// one small file beside the PID file (~/.config/vup/vup.paused), which every
// monitor of this configuration (the daemon, a --foreground run, the systemd
// unit) reads before it records a text. It holds until `vup service resume`
// removes it, across restarts of any monitor; a pause with an until-time
// ends by itself at that time.
//
// The file is text, at most kMaxPauseFileBytes, one keyword a line, in any
// order:
//
//   paused                      recording is paused
//   until 2026-12-21T20:00:00Z  ... but only until then (RFC 3339); needs "paused"
//   skip-next                   the next text a monitor would record is dropped
//
// A file of digits only (a process ID, as earlier versions wrote) reads as
// "paused". Anything else is an error: a reader that must decide whether to
// record treats an unreadable pause file as a pause (it fails closed).
//
// Readers: ReadPause (no lock needed: the file is only ever replaced whole).
// Writers hold the configuration directory's lock (os::FileLock::Directory)
// and replace the file atomically with WritePause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::service {

inline constexpr size_t kMaxPauseFileBytes = 256;

struct PauseState {
  bool paused = false;
  // Seconds since 1970 (UTC) at which the pause ends by itself; none: it
  // lasts until resumed.
  std::optional<int64_t> untilUnix;
  // The next text that a monitor would record is dropped, once.
  bool skipNext = false;

  // Recording is paused at `nowUnix`.
  bool PausedAt(int64_t nowUnix) const { return paused && (!untilUnix || nowUnix < *untilUnix); }
  // Nothing left to honour at `nowUnix`: the file can go.
  bool SpentAt(int64_t nowUnix) const { return !skipNext && !PausedAt(nowUnix); }
  bool operator==(const PauseState&) const = default;
};

// The pause file of the configuration directory `configDir`.
std::string PauseFile(const std::string& configDir);

// The file's text for `state`, and back. ParsePause fails with a reason
// ("line 2: unknown keyword \"x\"") on anything it does not understand.
std::string FormatPause(const PauseState& state);
Result<PauseState> ParsePause(std::string_view text);

// The state in the file at `path`: not paused when the file is missing; an
// error when it cannot be read (not a regular file, too long, unreadable
// content), naming the path.
Result<PauseState> ReadPause(const std::string& path);

// Replaces the file at `path` with `state` atomically (mode 0600; whatever
// stands at `path`, a symlink included, is replaced and never opened), or
// removes it when the state holds nothing at `nowUnix`. The caller holds the
// directory's lock.
Status WritePause(const std::string& path, const PauseState& state, int64_t nowUnix);

// Takes the "skip-next" mark, under the directory's lock: true when it was
// set (it is then cleared), false when not.
Result<bool> TakeSkipNext(const std::string& path, int64_t nowUnix);

// A duration such as "30s", "90m", "12h", "30d" or "1h30m", in seconds: one
// or more positive numbers each followed by its unit (s, m, h, d). Fails
// with the reason ("unknown unit \"w\"", "missing unit", "must be more than
// 0", "too long").
Result<int64_t> ParseDuration(std::string_view text);

// The until-time for people, in the local zone: "2026-12-21 20:00:00".
std::string FormatUntil(int64_t unix);

// Seconds since 1970 now.
int64_t NowUnix();

}  // namespace vup::service
