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
//   skipped HASH TIME           the text that mark took (TextHash, in hex) at
//                               TIME (seconds since 1970): every other monitor
//                               drops the same text for kSkippedForSeconds
//
// Times are bounded when read (from 1970 to the end of year 9999): a time
// beyond is an error like any other text the reader does not understand.
//
// A file of digits only (a process ID, as earlier versions wrote) reads as
// "paused". Anything else is an error: a reader that must decide whether to
// record treats an unreadable pause file as a pause (it fails closed).
//
// Readers: ReadPause (no lock needed: the file is only ever replaced whole).
// Writers hold the configuration directory's lock (os::FileLock::Directory)
// and replace the file atomically with WritePause.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::service {

inline constexpr size_t kMaxPauseFileBytes = 256;

// The latest time a pause file may name: 9999-12-31T23:59:59Z.
inline constexpr int64_t kMaxPauseUnix = 253402300799;

struct PauseState {
  bool paused = false;
  // Seconds since 1970 (UTC) at which the pause ends by itself; none: it
  // lasts until resumed.
  std::optional<int64_t> untilUnix;
  // The next text that a monitor would record is dropped, once.
  bool skipNext = false;
  // The text a monitor dropped for skipNext, and when: other monitors that
  // see the same copy drop it too.
  std::optional<uint64_t> skippedHash;
  int64_t skippedAt = 0;

  // Recording is paused at `nowUnix`.
  bool PausedAt(int64_t nowUnix) const { return paused && (!untilUnix || nowUnix < *untilUnix); }
  // Nothing left to honour at `nowUnix`: the file can go.
  bool SpentAt(int64_t nowUnix) const { return !skipNext && !PausedAt(nowUnix) && !SkippedAt(nowUnix); }
  // A skipped text is still dropped at `nowUnix`.
  bool SkippedAt(int64_t nowUnix) const;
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

// How long the other monitors drop the text that a skip-next mark took.
inline constexpr int64_t kSkippedForSeconds = 60;

// The hash of a text that "skipped" keeps (64-bit FNV-1a): the text itself
// is never written.
uint64_t TextHash(std::string_view text);

// Takes the "skip-next" mark for `text`, under the directory's lock: true
// when it was set (it is then replaced by "skipped" for this text), or when
// another monitor took it for this same text; false when not.
Result<bool> TakeSkipNext(const std::string& path, std::string_view text, int64_t nowUnix);

// The until-time for people, in the local zone: "2026-12-21 20:00:00".
std::string FormatUntil(int64_t unix);

// Seconds since 1970 now.
int64_t NowUnix();

// The until-time of a pause of `length` that starts at `now`: the whole
// second at or after now + length, so the pause never ends before it was
// asked to (a pause checked at whole seconds then holds at least `length`).
int64_t PauseEndUnix(std::chrono::system_clock::time_point now, std::chrono::seconds length);

}  // namespace vup::service
