#include "sync/state.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "config/config.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"

namespace vup::sync {
namespace {

constexpr std::string_view kHeader = "vup-sync-state 1";

Error tooLarge(const std::string& path, uint64_t bytes, size_t maxBytes) {
  return Error(path + ": a sync state of " + std::to_string(bytes) + " bytes would be more than the " +
                   std::to_string(maxBytes) + " it can read back",
               EFBIG);
}

// Two spaces in a row give an empty field, while one at the end of the line adds none: "a  b "
// splits into "a", "" and "b".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t sp = line.find(' ', i);
    const size_t end = sp == std::string_view::npos ? line.size() : sp;
    out.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number must fill the field and fit 64 bits: "12x" stops early and a larger value reports
  // out of range, and both are refused.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<SyncState> LoadState(const std::string& path, size_t maxBytes) {
  auto text = os::ReadRegularFile(path, maxBytes, O_NOFOLLOW);
  if (!text) {
    if (text.error().Code() == ENOENT) return SyncState{};
    return Fail(text.error());
  }
  const auto bad = [&](size_t lineNo) {
    return Fail(Error(path + ": line " + std::to_string(lineNo) + " is not a sync state line"));
  };
  SyncState state;
  std::string_view rest(*text);
  size_t lineNo = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return bad(lineNo + 1);  // a state file always ends in a line feed
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++lineNo;
    if (lineNo == 1) {
      if (line != kHeader) return bad(lineNo);
      continue;
    }
    auto f = fields(line);
    if ((f.size() == 6 || f.size() == 7) && f[0] == "log" && config::ValidDeviceName(f[1])) {
      LogPosition p;
      if (!number(f[2], p.dev) || !number(f[3], p.ino) || !number(f[4], p.offset) ||
          !number(f[5], p.skipped) || (f.size() == 7 && !number(f[6], p.prefix))) {
        return bad(lineNo);
      }
      state.logs[std::string(f[1])] = p;
    } else if (f.size() == 2 && (f[0] == "seen" || f[0] == "deleted" || f[0] == "cleared")) {
      auto id = Identity::Parse(f[1]);
      if (!id) return bad(lineNo);
      (f[0] == "seen" ? state.seen : f[0] == "deleted" ? state.deleted : state.cleared).insert(*id);
    } else if (f.size() == 3 && f[0] == "alias") {
      auto from = Identity::Parse(f[1]), to = Identity::Parse(f[2]);
      if (!from || !to) return bad(lineNo);
      state.aliases[*from] = *to;
    } else if (f.size() == 5 && f[0] == "pin") {
      auto id = Identity::Parse(f[1]);
      uint64_t unix = 0, nsec = 0;
      if (!id || !number(f[2], unix) || !number(f[3], nsec) || nsec >= 1000000000 ||
          (f[4] != "0" && f[4] != "1"))
        return bad(lineNo);
      state.pins[*id] = SyncState::Pin{static_cast<int64_t>(unix), static_cast<int32_t>(nsec), f[4] == "1"};
    } else {
      return bad(lineNo);
    }
  }
  if (lineNo == 0) return bad(1);
  return state;
}

std::string StateLines(const SyncState& state) {
  std::string out;
  out.reserve(out.size() + state.logs.size() * 64 + state.seen.size() * 38);
  for (const auto& [device, p] : state.logs) {
    out += "log " + device + " " + std::to_string(p.dev) + " " + std::to_string(p.ino) + " " +
           std::to_string(p.offset) + " " + std::to_string(p.skipped) +
           (p.prefix != 0 ? " " + std::to_string(p.prefix) : std::string()) + "\n";
  }
  for (const Identity& id : state.seen) {
    out += "seen ";
    out += id.Hex();
    out += '\n';
  }
  for (const Identity& id : state.deleted) {
    out += "deleted ";
    out += id.Hex();
    out += '\n';
  }
  for (const Identity& id : state.cleared) {
    out += "cleared ";
    out += id.Hex();
    out += '\n';
  }
  for (const auto& [from, to] : state.aliases) out += "alias " + from.Hex() + " " + to.Hex() + "\n";
  for (const auto& [id, p] : state.pins) {
    out += "pin " + id.Hex() + " " + std::to_string(std::max<int64_t>(p.unix, 0)) + " " +
           std::to_string(p.nsec) + (p.pinned ? " 1\n" : " 0\n");
  }
  return out;
}

Status SaveState(const std::string& path, const SyncState& state, size_t maxBytes) {
  std::string out(kHeader);
  out += '\n';
  out += StateLines(state);
  if (out.size() > maxBytes) return Fail(tooLarge(path, out.size(), maxBytes));
  return os::WriteFileAtomic(path, out, 0600);
}

Status AppendState(const std::string& path, const SyncState& delta, size_t maxBytes) {
  const std::string lines = StateLines(delta);
  if (lines.empty()) return {};
  auto fd = os::OpenAppendLog(path, 0600);
  if (!fd) return Fail(fd.error());
  // Under the import's lock, the only writer of the state: the size read
  // here is the size the append starts from.
  auto stamp = os::StampOf(fd->get(), path);
  if (!stamp) return Fail(stamp.error());
  const uint64_t after = static_cast<uint64_t>(stamp->size) + lines.size();
  if (after > maxBytes) return Fail(tooLarge(path, after, maxBytes));
  return os::AppendUndoable(fd->get(), lines, path);
}

}  // namespace vup::sync
