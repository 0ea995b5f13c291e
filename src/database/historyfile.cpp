#include "database/historyfile.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "database/codec.hpp"

namespace vup::database {
namespace {

constexpr mode_t kFileMode = 0600;
// Encoded lines are gathered into writes of about this size.
constexpr size_t kWriteChunk = size_t{1} << 20;
constexpr int kReadAttempts = 20;

std::string lockPathFor(const std::string& path) {
  const std::string base = os::BaseName(path);
  const std::string dir = os::DirName(path);
  return dir + "/" + (base.starts_with('.') ? base : "." + base) + ".lock";
}

}  // namespace

HistoryFile::HistoryFile(std::string path, SnapshotOptions options)
    : path_(std::move(path)), lockPath_(lockPathFor(path_)), options_(options) {}

Result<HistoryFile::Read> HistoryFile::ReadNow(Index* index, LineVisitor* visitor,
                                               const std::string* only) const {
  // A reading that a visitor sees is a scan of the file. One for one ID
  // takes the index where it describes the file (a whole snapshot then),
  // else scans for that ID.
  if (visitor != nullptr) index = nullptr;
  for (int attempt = 0;; ++attempt) {
    const uint64_t counter = os::PeekLockCounter(lockPath_);
    // Not O_NOFOLLOW: a history reached through a symlink is supported.
    auto fd = os::OpenRegularFile(path_, O_RDONLY);
    if (!fd) {
      if (fd.error().Code() == ENOENT) {
        Read r;
        r.snapshot = Snapshot();
        r.version.counter = counter;
        return r;
      }
      return Fail(fd.error());
    }
    auto shared = std::make_shared<os::UniqueFd>(std::move(*fd));
    auto detail = os::DetailOf(shared->get(), path_);
    if (!detail) return Fail(detail.error());
    const os::FileStamp* before = &detail->stamp;
    IndexUse use = IndexUse::kNone;
    Result<Snapshot> snap = Fail(Error("no reading"));
    if (index != nullptr) {
      auto cached = index->Load(shared, *before, options_, use);
      if (!cached) {
        snap = Fail(cached.error());
      } else if (*cached) {
        snap = std::move(**cached);
      }
    }
    if (use == IndexUse::kNone)
      snap = Snapshot::Scan(shared, static_cast<uint64_t>(before->size), path_, options_, visitor, only);
    auto after = os::StampOf(shared->get(), path_);
    if (!after) return Fail(after.error());
    // Another program wrote the file while this read ran (vup's writers
    // append or rename; others may rewrite in place): read again for one
    // whole version.
    if (snap && *after == *before) {
      Read r{std::move(*snap), FileVersion{*after, counter}, use, *detail};
      return r;
    }
    if (!snap && *after == *before) return Fail(snap.error());
    if (attempt + 1 >= kReadAttempts) {
      return Fail(Error("read " + path_ + ": the file kept changing while it was read"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt + 1));
  }
}

Result<HistoryFile::Locked> HistoryFile::Lock() const {
  auto lock = os::FileLock::Exclusive(lockPath_, kFileMode);
  if (!lock) return Fail(lock.error());
  return Locked(std::move(*lock));
}

bool HistoryFile::ChangedSince(const FileVersion& seen, const Locked& lock) const {
  if (os::LockCounter(lock.fd()) != seen.counter) return true;
  auto now = os::StampOf(path_);
  return !now || *now != seen.stamp;
}

bool HistoryFile::ChangedSince(const FileVersion& seen) const {
  if (os::PeekLockCounter(lockPath_) != seen.counter) return true;
  auto now = os::StampOf(path_);
  return !now || *now != seen.stamp;
}

Result<HistoryFile::Outcome> HistoryFile::Apply(const Locked& lock, Snapshot& snapshot, FileVersion& version,
                                                const Edit& edit, bool keepSnapshot) const {
  if (edit.Empty()) return Outcome::kApplied;
  if (Appends(snapshot, version, edit)) return append(lock, snapshot, version, edit.add);
  return rewrite(lock, snapshot, version, edit, keepSnapshot);
}

bool HistoryFile::Appends(const Snapshot& snapshot, const FileVersion& version, const Edit& edit) const {
  return edit.Empty() || (edit.remove.empty() && edit.replace.empty() && !edit.rewrite &&
                          version.stamp.exists && snapshot.Exact());
}

Result<HistoryFile::Outcome> HistoryFile::append(const Locked& lock, Snapshot& snapshot, FileVersion& version,
                                                 const std::vector<Entry>& add) const {
  std::string text;
  for (const Entry& e : add) AppendLine(text, e);
  os::FileStamp after;
  auto done = os::AppendIfUnchanged(path_, text, version.stamp, &after);
  if (!done) return Fail(done.error());
  if (*done == os::Appended::kFileChanged) return Outcome::kFileChanged;
  const uint64_t counter = os::BumpLockCounter(lock.fd());
  snapshot.Appended(add, static_cast<uint64_t>(after.size));
  version = FileVersion{after, counter};
  return Outcome::kApplied;
}

Result<HistoryFile::Outcome> HistoryFile::rewrite(const Locked& lock, Snapshot& snapshot,
                                                  FileVersion& version, const Edit& edit,
                                                  bool keepSnapshot) const {
  // Every rewrite runs under the history lock, so a temporary copy found now
  // was left by a writer killed in the instant between naming and renaming it.
  os::RemoveStaleTemporaries(path_);
  auto file = os::AtomicFile::Create(path_, kFileMode);
  if (!file) return Fail(file.error());

  std::vector<uint32_t> removed = edit.remove;
  std::sort(removed.begin(), removed.end());
  std::vector<const std::pair<uint32_t, Entry>*> replaced;
  for (const auto& r : edit.replace) replaced.push_back(&r);
  std::sort(replaced.begin(), replaced.end(), [](auto* a, auto* b) { return a->first < b->first; });
  size_t nextRemoved = 0, nextReplaced = 0;

  // The new file's snapshot, made as it is written; a writer that will not
  // use it leaves it out.
  std::optional<Snapshot::Writer> writer;
  if (keepSnapshot) writer.emplace(path_, options_);
  struct Made {
    Snapshot::Writer* w;
    void Copy(const Snapshot& from, size_t i, uint64_t off) {
      if (w) w->Copy(from, i, off);
    }
    void Encoded(const Entry& e, uint64_t off, uint64_t len) {
      if (w) w->Encoded(e, off, len);
    }
    void Verbatim(const Entry& e, uint64_t off, uint64_t len) {
      if (w) w->Verbatim(e, off, len);
    }
    void Kept(uint64_t off, uint64_t len) {
      if (w) w->Kept(off, len);
    }
  } made{writer ? &*writer : nullptr};
  Snapshot::Reader reader(snapshot);
  uint64_t written = 0;             // bytes of the new file
  std::string chunk;                // encoded lines not yet written
  uint64_t runOff = 0, runLen = 0;  // bytes of the old file to copy as they are
  const auto flushChunk = [&]() -> Status {
    if (chunk.empty()) return {};
    if (auto st = file->Write(chunk); !st) return st;
    chunk.clear();
    return {};
  };
  const auto flushRun = [&]() -> Status {
    if (runLen == 0) return {};
    if (auto st = file->CopyFrom(snapshot.Fd(), runOff, runLen); !st) return st;
    runLen = 0;
    return {};
  };
  // Bytes [off, off + len) of the old file, as they are.
  const auto copy = [&](uint64_t off, uint64_t len) -> Status {
    if (runLen > 0 && runOff + runLen == off) {
      runLen += len;
    } else {
      if (auto st = flushChunk(); !st) return st;
      if (auto st = flushRun(); !st) return st;
      runOff = off;
      runLen = len;
    }
    written += len;
    return {};
  };
  // Text of this process's own.
  const auto put = [&](std::string_view text) -> Status {
    if (auto st = flushRun(); !st) return st;
    chunk.append(text);
    written += text.size();
    if (chunk.size() >= kWriteChunk) return flushChunk();
    return {};
  };
  std::string line;
  const auto putEntry = [&](const Entry& e, std::string_view original) -> Status {
    line.clear();
    AppendLine(line, e);
    if (line.size() - 1 >= kMaxLineBytes) {
      // Encoding can make a line longer than the file had it (each invalid
      // byte becomes U+FFFD, three bytes): too long to read back. The line
      // as the file had it reads as the same entry, so it stays as it was.
      if (original.data() == nullptr) return Fail(Error("entry " + e.ID + " is too long to write"));
      line.assign(original);
      line.push_back('\n');
      const uint64_t at = written;
      if (auto st = put(line); !st) return st;
      made.Verbatim(e, at, line.size() - 1);
      return {};
    }
    const uint64_t at = written;
    if (auto st = put(line); !st) return st;
    made.Encoded(e, at, line.size() - 1);
    return {};
  };

  for (size_t i = 0; i < snapshot.Lines(); ++i) {
    const Line& l = snapshot.At(i);
    switch (l.Kind()) {
      case LineKind::kSuperseded:
      case LineKind::kCutAppend:
        continue;
      case LineKind::kSupersededFromEnds: {
        // Dropped when it is an entry; kept when it proves to be none.
        auto e = reader.Entry(i, nullptr, false);
        if (!e) return Fail(e.error());
        if (*e) continue;
        const uint64_t at = written;
        if (auto st = copy(l.off, l.len + 1); !st) return Fail(st.error());
        made.Kept(at, l.len + 1);
        continue;
      }
      case LineKind::kKept: {
        const uint64_t at = written;
        if (auto st = copy(l.off, l.len); !st) return Fail(st.error());
        // The file's unterminated last line gets its line feed, so that
        // what follows is a line of its own.
        if (l.off + l.len == snapshot.Size() && !snapshot.EndsWithFeed()) {
          if (auto st = put("\n"); !st) return Fail(st.error());
          made.Kept(at, l.len + 1);
        } else {
          made.Kept(at, l.len);
        }
        continue;
      }
      case LineKind::kEntryFromEnds:
      case LineKind::kEntryRead:
        break;
    }
    while (nextRemoved < removed.size() && removed[nextRemoved] < i) ++nextRemoved;
    if (nextRemoved < removed.size() && removed[nextRemoved] == i) continue;
    while (nextReplaced < replaced.size() && replaced[nextReplaced]->first < i) ++nextReplaced;
    if (nextReplaced < replaced.size() && replaced[nextReplaced]->first == i) {
      if (auto st = putEntry(replaced[nextReplaced]->second, {}); !st) return Fail(st.error());
      continue;
    }
    // A line written as it stands, or one read from its ends (a whole line
    // feed and no carriage return), reads the same in the new file: copied.
    // Only Save judges the latter, to write anew what is not canonical.
    if ((l.Kind() == LineKind::kEntryRead || (l.Kind() == LineKind::kEntryFromEnds && !edit.rewrite)) &&
        l.canonical) {
      const uint64_t at = written;
      if (auto st = copy(l.off, l.len + 1); !st) return Fail(st.error());
      made.Copy(snapshot, i, at);
      continue;
    }
    // Judged first; the value is decoded only for a line written anew.
    bool canonical = false;
    auto e = reader.Entry(i, &canonical, false);
    if (!e) return Fail(e.error());
    if (*e && !canonical) e = reader.Entry(i);
    if (!e) return Fail(e.error());
    if (!*e) {
      // A line read from its ends that proves to be no entry stays as a
      // whole reading keeps it: a cut append at the end goes.
      const uint64_t at = written;
      if (!snapshot.Unterminated(i)) {
        if (auto st = copy(l.off, l.len + 1); !st) return Fail(st.error());
        made.Kept(at, l.len + 1);
      } else if (!CutAppend(reader.Line(i))) {
        if (auto st = copy(l.off, l.len); !st) return Fail(st.error());
        if (auto st = put("\n"); !st) return Fail(st.error());
        made.Kept(at, l.len + 1);
      }
      continue;
    }
    if (canonical) {
      const uint64_t at = written;
      if (auto st = copy(l.off, l.len + 1); !st) return Fail(st.error());
      made.Encoded(**e, at, l.len);
      continue;
    }
    std::string original(reader.Line(i));
    if (!original.empty() && original.back() == '\r') original.pop_back();
    if (auto st = putEntry(**e, original); !st) return Fail(st.error());
  }
  for (const Entry& e : edit.add) {
    if (auto st = putEntry(e, {}); !st) return Fail(st.error());
  }
  if (auto st = flushChunk(); !st) return Fail(st.error());
  if (auto st = flushRun(); !st) return Fail(st.error());
  os::FileStamp stamp;
  if (auto st = file->Commit(&stamp); !st) return Fail(st.error());
  const uint64_t counter = os::BumpLockCounter(lock.fd());
  if (!writer) {
    snapshot = Snapshot();
    version = FileVersion{stamp, counter};
    return Outcome::kRewritten;
  }
  // The new file, read through a descriptor of its own from now on.
  std::shared_ptr<os::UniqueFd> fd;
  if (auto opened = os::OpenRegularFile(path_, O_RDONLY)) {
    auto s = os::StampOf(opened->get(), path_);
    if (s && *s == stamp) fd = std::make_shared<os::UniqueFd>(std::move(*opened));
  }
  if (!fd) {
    // Replaced by another program the instant it was written: read what is there.
    auto now = ReadNow();
    if (!now) return Fail(now.error());
    snapshot = std::move(now->snapshot);
    version = now->version;
    return Outcome::kApplied;
  }
  snapshot = writer->Finish(std::move(fd), written);
  version = FileVersion{stamp, counter};
  return Outcome::kApplied;
}

}  // namespace vup::database
