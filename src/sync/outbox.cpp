#include "sync/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {
namespace {

// What the outbox keeps at most: as much as a state file, never more than
// can be read back whole.
constexpr size_t kMaxOutboxBytes = size_t{64} << 20;

std::string outboxLockPath(const std::string& configDir) { return configDir + "/vup-sync-outbox.lock"; }

std::vector<Record> recordsFor(const std::vector<database::Entry>& entries, RecordKind kind, bool cleared) {
  std::vector<Record> records;
  const text::Time now = os::Now();
  for (const database::Entry& e : entries) {
    auto id = Identity::Parse(e.Sync);
    if (!id) continue;
    Record r;
    r.kind = kind;
    r.id = *id;
    r.time = now;
    r.cleared = cleared;
    records.push_back(r);
  }
  return records;
}

// The records the outbox at `path` holds (a cut last line is not one).
Result<std::vector<Record>> readOutbox(const std::string& path) {
  std::vector<Record> out;
  auto text = os::ReadRegularFile(path, kMaxOutboxBytes, O_NOFOLLOW);
  if (!text) {
    if (text.error().Code() == ENOENT) return out;
    return Fail(text.error());
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    if (auto r = DecodeRecord(rest.substr(0, nl))) out.push_back(std::move(*r));
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<bool> flush(const std::string& path, const std::string& lockPath, const Folder& folder) {
  auto lock = os::FileLock::Exclusive(lockPath);
  if (!lock) return Fail(lock.error());
  auto kept = readOutbox(path);
  if (!kept) return Fail(kept.error());
  if (kept->empty()) {
    ::unlink(path.c_str());
    return true;
  }
  if (auto ok = folder.Append(*kept); !ok) return Fail(ok.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path, errno));
  return true;
}

}  // namespace

std::string OutboxPath(const std::string& configDir) { return configDir + "/vup-sync.outbox"; }

Outbox::Outbox(const config::Config& cfg, const std::string& configDir)
    : folder_(cfg.SyncDir, cfg.Device, LockPath(configDir)),
      outboxPath_(OutboxPath(configDir)),
      outboxLock_(outboxLockPath(configDir)) {
  if (auto w = Identity::Parse(cfg.Installation)) folder_.SetWriter(*w, cfg.InstallationSince);
  folder_.SetMaxAge(cfg.MaxAge);
}

Result<Outbox::Told> Outbox::tell(std::vector<Record> records, Error* why) {
  if (records.empty()) return Told::kWritten;
  // What was kept earlier goes first, so the folder sees the order they were made in.
  Status written = Fail(Error("not written"));
  if (auto flushed = Flush(); !flushed) {
    written = Fail(flushed.error());
  } else {
    written = folder_.Append(records);
  }
  if (written) return Told::kWritten;
  if (why != nullptr) *why = written.error();
  // Kept for later: appended to the outbox, whole or not at all.
  auto lock = os::FileLock::Exclusive(outboxLock_);
  if (!lock) return Fail(lock.error());
  std::string data;
  for (Record& r : records) {
    if (folder_.Writer()) r.writer = *folder_.Writer();
    auto line = EncodeRecord(r);
    if (line) data += *line;
  }
  if (auto st = os::StampOf(outboxPath_);
      st && st->exists && static_cast<size_t>(st->size) + data.size() > kMaxOutboxBytes)
    return Fail(Error(outboxPath_ + ": full"));
  auto fd = os::OpenAppendLog(outboxPath_, 0600);
  if (!fd) return Fail(fd.error());
  if (auto ok = os::AppendUndoable(fd->get(), data, outboxPath_); !ok) return Fail(ok.error());
  return Told::kKept;
}

Result<Outbox::Told> Outbox::Deleted(const std::vector<database::Entry>& entries, bool cleared, Error* why) {
  auto told = tell(recordsFor(entries, RecordKind::kDeletion, cleared), why);
  if (!told || *told != Told::kWritten) return told;
  // The deleted texts leave the own log now, not at some later compaction.
  if (auto compacted = folder_.Compact(os::Now()); !compacted) {
    if (why != nullptr) *why = compacted.error();
  }
  return told;
}

Result<Outbox::Told> Outbox::Pinned(const std::vector<database::Entry>& entries, bool pinned, Error* why) {
  return tell(recordsFor(entries, pinned ? RecordKind::kPin : RecordKind::kUnpin, false), why);
}

Result<bool> Outbox::Flush() { return flush(outboxPath_, outboxLock_, folder_); }

Result<bool> FlushOutbox(const std::string& configDir, const Folder& folder) {
  return flush(OutboxPath(configDir), outboxLockPath(configDir), folder);
}

std::string Outbox::NewIdentity() { return Identity::Random().Hex(); }

Status Outbox::Recorded(const database::Entry& e) { return Restored({e}); }

std::string Outbox::RestoredIdentity(const database::Entry& deleted) const {
  if (!Identity::Parse(deleted.Sync)) return {};
  return Identity::Random().Hex();
}

Status Outbox::Restored(const std::vector<database::Entry>& restored) {
  std::vector<Record> records;
  for (const database::Entry& e : restored) {
    auto id = Identity::Parse(e.Sync);
    if (!id) continue;
    Record r;
    r.id = *id;
    r.value = e.Value;
    r.time = e.DateTime;
    r.device = folder_.Device();
    records.push_back(std::move(r));
  }
  if (records.empty()) return {};
  return folder_.Append(records);
}

}  // namespace vup::sync
