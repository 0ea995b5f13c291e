#include "sync/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "database/keep.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"
#include "sync/line_reader.hpp"

namespace vup::sync {
namespace {

using IdentitySet = std::unordered_set<Identity, IdentityHash>;

// The logs of the folder: device name -> path.
Result<std::map<std::string, std::string>> listLogs(const std::string& dir) {
  // Names that are not log names are ignored. The map sorts by device, so the logs are visited in
  // a fixed order.
  auto names = os::ListDirectory(dir);
  if (!names) return Fail(names.error());
  std::map<std::string, std::string> logs;
  for (const std::string& name : *names) {
    if (auto device = DeviceOfLogFile(name)) logs[*device] = dir + "/" + name;
  }
  return logs;
}

// Calls `visit` for every line of the regular file at `path`, from its start.
Status eachLine(const std::string& path, const std::function<void(std::string_view, bool tooLong)>& visit) {
  auto fd = os::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  LineReader reader(fd->get(), path, 0, MaxRecordLine());
  std::string_view line;
  while (true) {
    auto got = reader.Next(line);
    if (!got) return Fail(got.error());
    if (*got == LineReader::Got::kEnd) return {};
    // An overlong line is reported with an empty view and the flag set, so a visitor must check
    // the flag first.
    visit(*got == LineReader::Got::kLine ? line : std::string_view(), *got == LineReader::Got::kTooLong);
  }
}

}  // namespace

Result<uint64_t> PrefixHash(int fd, const std::string& path, uint64_t offset) {
  std::string buf(2 * kPrefixCheckBytes, '\0');
  const size_t head = static_cast<size_t>(std::min<uint64_t>(offset, kPrefixCheckBytes));
  auto n = os::ReadAt(fd, 0, buf.data(), head, path);
  if (!n) return Fail(n.error());
  if (*n != head) return Fail(Error("read " + path + ": shorter than its position"));
  const uint64_t tailStart = offset - std::min<uint64_t>(offset, kPrefixCheckBytes);
  const size_t tail = static_cast<size_t>(offset - tailStart);
  auto m = os::ReadAt(fd, tailStart, buf.data() + head, tail, path);
  if (!m) return Fail(m.error());
  if (*m != tail) return Fail(Error("read " + path + ": shorter than its position"));
  // FNV-1a over both pieces and the offset; never 0 (0 is "none").
  uint64_t h = 1469598103934665603ull ^ offset;
  for (size_t i = 0; i < head + tail; ++i) {
    h ^= static_cast<unsigned char>(buf[i]);
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

Folder::Folder(std::string dir, std::string device, std::string lockPath)
    : dir_(std::move(dir)), device_(std::move(device)), lockPath_(std::move(lockPath)) {}

std::string Folder::OwnLogPath() const { return dir_ + "/" + LogFileName(device_); }

std::string Folder::CompactedMarkPath() const {
  const size_t slash = lockPath_.rfind('/');
  return (slash == std::string::npos ? std::string(".") : lockPath_.substr(0, slash)) + "/vup-sync.own-log";
}

bool Folder::CompactedHere(const os::FileStamp& stamp) const {
  auto text = os::ReadRegularFile(CompactedMarkPath(), 64);
  if (!text) return false;
  return *text == std::to_string(stamp.dev) + " " + std::to_string(stamp.ino) + "\n";
}

Status Folder::Append(const std::vector<Record>& records) const {
  std::string data;
  for (Record r : records) {
    if (writer_) r.writer = *writer_;
    auto line = EncodeRecord(r);
    if (!line) {
      return Fail(Error("sync record " + r.id.Hex() + ": too long for a log line (" +
                        std::to_string(r.value.size()) + " bytes of text)"));
    }
    data += *line;
  }
  if (data.empty()) return {};
  auto lock = os::FileLock::Exclusive(lockPath_);
  if (!lock) return Fail(lock.error());
  const std::string path = OwnLogPath();
  auto fd = os::OpenAppendLog(path, 0600);
  if (!fd) return Fail(fd.error());
  // A last line cut by another program (vup's own appends are whole) is
  // ended first, so that the first record is a line of its own.
  auto stamp = os::StampOf(fd->get(), path);
  if (!stamp) return Fail(stamp.error());
  if (stamp->size > 0) {
    auto in = os::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
    if (!in) return Fail(in.error());
    char last = '\n';
    auto n = os::ReadAt(in->get(), static_cast<uint64_t>(stamp->size) - 1, &last, 1, path);
    if (!n) return Fail(n.error());
    if (*n == 1 && last != '\n') data.insert(data.begin(), '\n');
  }
  return os::AppendUndoable(fd->get(), data, path);
}

Result<Folder::Batch> Folder::ReadNew(const std::map<std::string, LogPosition>& from, uint64_t budget,
                                      std::vector<std::string>* problems) const {
  auto logs = listLogs(dir_);
  if (!logs) return Fail(logs.error());
  Batch batch;
  batch.positions = from;
  uint64_t used = 0;
  for (const auto& [device, path] : *logs) {
    if (used >= budget) {
      batch.more = true;
      break;
    }
    const auto problem = [&](const Error& e) {
      if (problems != nullptr) problems->push_back(e.Text());
    };
    auto fd = os::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
      if (fd.error().Code() != ENOENT) problem(fd.error());
      continue;
    }
    auto stamp = os::StampOf(fd->get(), path);
    if (!stamp) {
      problem(stamp.error());
      continue;
    }
    LogPosition pos;
    if (auto it = from.find(device); it != from.end()) pos = it->second;
    const uint64_t size = static_cast<uint64_t>(stamp->size);
    const bool sameFile =
        pos.dev == static_cast<uint64_t>(stamp->dev) && pos.ino == static_cast<uint64_t>(stamp->ino);
    // Continued where it was left only when its bytes there are the same:
    // a replaced file (the engine writes each version anew, and a freed
    // inode number comes back) is read again from its start otherwise, and
    // so is one cut below that point.
    bool same = size >= pos.offset && (pos.offset == 0 || (sameFile && pos.prefix == 0));
    if (!same && size >= pos.offset && pos.offset > 0 && pos.prefix != 0 &&
        (!sameFile || size > pos.offset)) {
      auto h = PrefixHash(fd->get(), path, pos.offset);
      same = h && *h == pos.prefix;
    } else if (sameFile && size == pos.offset && pos.prefix != 0) {
      same = true;  // nothing new to read: checked when it grows
    }
    if (!same || !sameFile) {
      if (same) {
        pos.dev = static_cast<uint64_t>(stamp->dev);
        pos.ino = static_cast<uint64_t>(stamp->ino);
      } else {
        pos = LogPosition{static_cast<uint64_t>(stamp->dev), static_cast<uint64_t>(stamp->ino), 0, 0};
      }
    }
    if (size == pos.offset) {
      batch.positions[device] = pos;
      continue;
    }
    const bool own = device == device_;
    LineReader reader(fd->get(), path, pos.offset, MaxRecordLine());
    std::string_view line;
    bool failed = false;
    while (used < budget) {
      auto got = reader.Next(line);
      if (!got) {
        problem(got.error());
        failed = true;
        break;
      }
      if (*got == LineReader::Got::kEnd) break;
      used += reader.Offset() - reader.LineStart();
      std::optional<Record> rec;
      if (*got == LineReader::Got::kLine) rec = DecodeRecord(line);
      if (!rec) {
        ++pos.skipped;
        ++batch.skippedNow;
      } else if (rec->kind == RecordKind::kDeletion) {
        (rec->cleared ? batch.clears : batch.deletions).push_back(rec->id);
      } else if (rec->kind != RecordKind::kEntry) {
        batch.pins.push_back(std::move(*rec));
      } else if (!own) {
        batch.entries.push_back(std::move(*rec));
      } else {
        batch.ownEntries.push_back(rec->id);
      }
      if (own && rec && writer_ && rec->writer && *rec->writer != *writer_ && rec->time.unix >= writerSince_)
        ++batch.foreignOwn;
    }
    if (used >= budget) batch.more = true;
    // What was read before a read error still counts: its records are in
    // the batch.
    (void)failed;
    if (reader.Offset() != pos.offset) {
      pos.offset = reader.Offset();
      auto h = PrefixHash(fd->get(), path, pos.offset);
      pos.prefix = h ? *h : 0;
    }
    batch.positions[device] = pos;
  }
  return batch;
}

Result<std::unordered_set<Identity, IdentityHash>> Folder::LoggedIdentities(
    std::unordered_set<Identity, IdentityHash>* deletions) const {
  auto logs = listLogs(dir_);
  if (!logs) return Fail(logs.error());
  IdentitySet ids;
  for (const auto& [device, logPath] : *logs) {
    auto ok = eachLine(logPath, [&](std::string_view line, bool tooLong) {
      if (tooLong) return;
      if (auto rec = DecodeRecord(line)) {
        ids.insert(rec->id);
        if (deletions != nullptr && rec->kind == RecordKind::kDeletion) deletions->insert(rec->id);
      }
    });
    if (!ok && ok.error().Code() != ENOENT) return Fail(ok.error());
  }
  return ids;
}

Result<bool> Folder::Compact(const text::Time& now) const {
  auto lock = os::FileLock::Exclusive(lockPath_);
  if (!lock) return Fail(lock.error());
  const std::string path = OwnLogPath();
  bool regular = false;
  auto own = os::StampOfLink(path, regular);
  if (!own) return Fail(own.error());
  if (!own->exists) return false;
  if (!regular) return Fail(Error("open " + path + ": not a regular file"));
  os::RemoveStaleTemporaries(path);

  // What every log says: the identities deleted, and those other logs hold.
  auto logs = listLogs(dir_);
  if (!logs) return Fail(logs.error());
  IdentitySet deleted, heldElsewhere;
  for (const auto& [device, logPath] : *logs) {
    const bool isOwn = device == device_;
    auto ok = eachLine(logPath, [&](std::string_view line, bool tooLong) {
      if (tooLong) return;
      auto rec = DecodeRecord(line);
      if (!rec) return;
      if (rec->kind == RecordKind::kDeletion) {
        deleted.insert(rec->id);
      } else if (!isOwn) {
        heldElsewhere.insert(rec->id);
      }
    });
    // A log that cannot be read now may hold deletions: compacting without
    // them would only keep more, never lose anything, except dropping a
    // deletion record whose entry that log still holds. So give up.
    if (!ok && ok.error().Code() != ENOENT) return Fail(ok.error());
  }

  // First pass: what the compacted log would be.
  auto fd = os::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  // What the own log holds: its entries in order, and their pins.
  std::vector<std::pair<Identity, text::Time>> ownEntries;
  std::unordered_map<Identity, bool, IdentityHash> pinned;
  {
    auto ok = eachLine(path, [&](std::string_view line, bool tooLong) {
      if (tooLong) return;
      auto rec = DecodeRecord(line);
      if (!rec) return;
      if (rec->kind == RecordKind::kEntry) {
        ownEntries.emplace_back(rec->id, rec->time);
        if (rec->pinned) pinned[rec->id] = true;
      } else if (rec->kind == RecordKind::kPin || rec->kind == RecordKind::kUnpin) {
        pinned[rec->id] = rec->kind == RecordKind::kPin;
      }
    });
    if (!ok) return Fail(ok.error());
  }
  // Entries no machine could import (beyond the newest kMaxLogEntries) and
  // texts expired here (maxAge, unpinned) leave it like deleted ones.
  IdentitySet gone;
  const size_t over = ownEntries.size() > kMaxLogEntries ? ownEntries.size() - kMaxLogEntries : 0;
  for (size_t i = 0; i < ownEntries.size(); ++i) {
    const auto& [id, t] = ownEntries[i];
    const bool isPinned = pinned.contains(id) && pinned[id];
    if (i < over || (!isPinned && database::OlderThan(t, now, maxAge_))) gone.insert(id);
  }
  IdentitySet held(heldElsewhere);
  for (const auto& [id, t] : ownEntries) held.insert(id);
  const auto keep = [&](std::string_view line) {
    auto rec = DecodeRecord(line);
    if (!rec) return true;  // not ours to judge: kept byte for byte
    if (rec->kind == RecordKind::kEntry) return !deleted.contains(rec->id) && !gone.contains(rec->id);
    if (rec->kind != RecordKind::kDeletion) return held.contains(rec->id) && !deleted.contains(rec->id);
    const bool old = now.unix - rec->time.unix > kKeepDeletionsSeconds;
    return !(old && !heldElsewhere.contains(rec->id));
  };
  uint64_t keptBytes = 0;
  bool textDeleted = false;  // a deleted text is in it: it goes now
  {
    LineReader reader(fd->get(), path, 0, MaxRecordLine());
    std::string_view line;
    while (true) {
      auto got = reader.Next(line);
      if (!got) return Fail(got.error());
      if (*got == LineReader::Got::kEnd) break;
      // A line too long to be a record is not ours either: it stays.
      if (*got == LineReader::Got::kTooLong || keep(line)) {
        keptBytes += reader.Offset() - reader.LineStart();
      } else if (auto rec = DecodeRecord(line); rec && rec->kind == RecordKind::kEntry) {
        textDeleted = true;
      }
    }
  }
  const uint64_t size = static_cast<uint64_t>(own->size);
  if (!textDeleted && size < 2 * keptBytes + kCompactSlackBytes) return false;

  // Second pass: write it. Lines too long to be records are copied in pieces.
  auto out = os::AtomicFile::Create(path, 0600);
  if (!out) return Fail(out.error());
  LineReader reader(fd->get(), path, 0, MaxRecordLine());
  std::string_view line;
  uint64_t end = 0;
  while (true) {
    auto got = reader.Next(line);
    if (!got) return Fail(got.error());
    if (*got == LineReader::Got::kEnd) break;
    end = reader.Offset();
    if (*got == LineReader::Got::kLine) {
      if (!keep(line)) continue;
      if (auto ok = out->Write(line); !ok) return Fail(ok.error());
      if (auto ok = out->Write("\n"); !ok) return Fail(ok.error());
      continue;
    }
    std::string piece(64 << 10, '\0');
    for (uint64_t at = reader.LineStart(); at < reader.Offset();) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), reader.Offset() - at));
      auto n = os::ReadAt(fd->get(), at, piece.data(), want, path);
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(Error("read " + path + ": file shrank during compaction"));
      if (auto ok = out->Write(std::string_view(piece.data(), *n)); !ok) return Fail(ok.error());
      at += *n;
    }
  }
  // Whatever follows the last whole line (never written by this device's
  // own appends, which are whole) is kept as well.
  std::string tail(64 << 10, '\0');
  for (uint64_t at = end;;) {
    auto n = os::ReadAt(fd->get(), at, tail.data(), tail.size(), path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto ok = out->Write(std::string_view(tail.data(), *n)); !ok) return Fail(ok.error());
    at += *n;
  }
  if (auto ok = out->Commit(); !ok) return Fail(ok.error());
  // The file this machine made in the log's place, so that its monitor
  // tells it from one another program put there.
  if (auto made = os::StampOf(path); made && made->exists) {
    (void)os::WriteFileAtomic(CompactedMarkPath(),
                              std::to_string(made->dev) + " " + std::to_string(made->ino) + "\n", 0600);
  }
  return true;
}

}  // namespace vup::sync
