/*
 * Turns the pause state into text and back, and reads, replaces or removes the file that holds it.
 * Reading goes from the bounded file read through the parser, which takes the whole text or fails.
 * Writing formats the state into a temporary file and renames it over the old one, so a reader
 * needs no lock. Taking the skip mark joins both under the directory's lock: read again, change
 * the mark, write. The current time is passed in by the caller wherever a state is judged, so one
 * decision can rest on one moment.
 */
#include "service/pause.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "os/fs.hpp"
#include "text/text.hpp"
#include "text/time.hpp"

namespace vup::service {

namespace {

// `text` as an unsigned number in `base` of 1 to `maxDigits` digits, and
// nothing else (no sign, no space).
template <class T>
bool readNumber(std::string_view text, int base, size_t maxDigits, T& out) {
  // The digit loop keeps out the minus sign that from_chars would accept for a signed type.
  // Sixteen hex digits always fit 64 bits, but 19 decimal digits may not: 9999999999999999999
  // passes the loop and is refused by the ec test.
  if (text.empty() || text.size() > maxDigits) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(base == 16 && hex)) return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string PauseFile(const std::string& configDir) { return configDir + "/vup.paused"; }

std::string FormatPause(const PauseState& state) {
  std::string out;
  if (state.paused) out += "paused\n";
  // An until-time without "paused" is left out, since ParsePause would refuse the file.
  if (state.paused && state.untilUnix) {
    text::Time t;
    t.unix = *state.untilUnix;
    out += "until " + text::FormatRFC3339(t) + "\n";
  }
  if (state.skipNext) out += "skip-next\n";
  if (state.skippedHash) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*state.skippedHash));
    out += std::string("skipped ") + hex + " " + std::to_string(state.skippedAt) + "\n";
  }
  return out;
}

Result<PauseState> ParsePause(std::string_view text) {
  PauseState s;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    s.paused = true;  // the process ID that earlier versions wrote
    return s;
  }
  int lineNo = 0;
  bool any = false;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank lines are skipped but counted, so an error names the line as an editor shows it.
    if (line.empty()) continue;
    auto bad = [&](const std::string& why) { return Fail("line " + std::to_string(lineNo) + ": " + why); };
    if (line == "paused") {
      s.paused = true;
    } else if (line == "skip-next") {
      s.skipNext = true;
    } else if (line.starts_with("skipped ")) {
      // "skipped HASH TIME": 1 to 16 hexadecimal digits, one space, the
      // seconds since 1970 within the bounds every reader keeps.
      const std::string_view rest = line.substr(8);
      const size_t space = rest.find(' ');
      const std::string_view hashText = rest.substr(0, space);
      // Without a space the time is empty, which readNumber refuses; a second space stays in the
      // time and is refused too.
      const std::string_view atText =
          space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      uint64_t hash = 0;
      int64_t at = 0;
      if (!readNumber(hashText, 16, 16, hash) || !readNumber(atText, 10, 19, at)) {
        return bad("not a hash and a time: " + text::Quote(rest));
      }
      if (at > kMaxPauseUnix) return bad("a time out of range: " + text::Quote(atText));
      s.skippedHash = hash;
      s.skippedAt = at;
    } else if (line.starts_with("until ")) {
      auto t = text::ParseRFC3339(line.substr(6));
      if (!t) return bad("not a time: " + text::Quote(line.substr(6)));
      if (t->unix < 0 || t->unix > kMaxPauseUnix)
        return bad("a time out of range: " + text::Quote(line.substr(6)));
      s.untilUnix = t->unix;
    } else {
      return bad("unknown keyword " + text::Quote(line.substr(0, line.find(' '))));
    }
    any = true;
  }
  // An empty file is an error, unlike a missing one, which ReadPause reads as not paused.
  if (!any) return Fail("empty");
  // Tested after the loop because "until" may stand before "paused".
  if (s.untilUnix && !s.paused) return Fail("an until-time without \"paused\"");
  return s;
}

Result<PauseState> ReadPause(const std::string& path) {
  auto text = os::ReadRegularFile(path, kMaxPauseFileBytes);
  if (!text) {
    if (text.error().Code() == ENOENT) return PauseState{};
    return Fail(text.error());
  }
  auto s = ParsePause(*text);
  if (!s) return Fail(path + ": " + s.error().Text());
  return s;
}

Status WritePause(const std::string& path, const PauseState& state, int64_t nowUnix) {
  if (state.SpentAt(nowUnix)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path, errno));
    return {};
  }
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // is atomic.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // one of ours, left by a writer that died here
  auto fd = os::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return Fail(fd.error());
  // Callers build the error before this runs, so the unlink cannot change the errno it reports.
  auto undo = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto ok = os::WriteAll(fd->get(), FormatPause(state), tmp); !ok) return undo(ok.error());
  // Synced before the rename, so that a crash does not leave the final name on unwritten content.
  if (::fsync(fd->get()) != 0) return undo(ErrnoError("sync " + tmp, errno));
  // release() gives up ownership first; otherwise the descriptor would be closed a second time on
  // return.
  if (::close(fd->release()) != 0) return undo(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return undo(ErrnoError("rename " + tmp + " " + path, errno));
  return {};
}

// The window is half open: a text skipped at 1000 is dropped from 1000 to 1059 and no longer at
// 1060. A clock set back before skippedAt also ends it.
bool PauseState::SkippedAt(int64_t nowUnix) const {
  // Bounded first, then compared, never subtracted: no sum can overflow.
  return skippedHash && skippedAt >= 0 && skippedAt <= kMaxPauseUnix && skippedAt <= nowUnix &&
         nowUnix < skippedAt + kSkippedForSeconds;
}

uint64_t TextHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Unsigned char keeps bytes from 0x80 up from being sign-extended; the multiplication wraps
  // modulo 2^64 by design.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Result<bool> TakeSkipNext(const std::string& path, std::string_view text, int64_t nowUnix) {
  auto lock = os::FileLock::Directory(os::DirName(path));
  if (!lock) return Fail(lock.error());
  // Read again under the lock, because another monitor may have taken the mark since the caller's
  // own read.
  auto s = ReadPause(path);
  if (!s) return Fail(s.error());
  const uint64_t hash = TextHash(text);
  // If monitors A and B see the same text, A turns the mark into a hash and B, finding no mark,
  // matches that hash and drops it too. A different text gets false.
  if (!s->skipNext) return s->SkippedAt(nowUnix) && *s->skippedHash == hash;
  s->skipNext = false;
  s->skippedHash = hash;
  s->skippedAt = nowUnix;
  if (auto ok = WritePause(path, *s, nowUnix); !ok) return Fail(ok.error());
  return true;
}

std::string FormatUntil(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(unix);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

int64_t PauseEndUnix(std::chrono::system_clock::time_point now, std::chrono::seconds length) {
  const auto end = now + length;
  // For example, 10 s from 100.4 ends at 110.4 and is stored as 111; NowUnix cuts fractions off,
  // so 110.9 is checked as 110 and still paused.
  return std::chrono::ceil<std::chrono::seconds>(end.time_since_epoch()).count();
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vup::service
