#include "sync/syncer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "os/clock.hpp"
#include "os/dirwatch.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"
#include "sync/line_reader.hpp"
#include "sync/outbox.hpp"

namespace vup::sync {
namespace {}  // namespace

std::string StatePath(const std::string& configDir) { return configDir + "/vup-sync.state"; }
std::string LockPath(const std::string& configDir) { return configDir + "/vup-sync.lock"; }
std::string ImportLockPath(const std::string& configDir) { return configDir + "/vup-sync-import.lock"; }
std::string PendingPath(const std::string& configDir) { return configDir + "/vup-sync.pending"; }

Syncer::Syncer(const config::Config& cfg, const std::string& configDir, database::Database& db,
               std::function<void(const std::string&)> log, uint64_t batchBytes, std::mutex* storeLock)
    : configDir_(configDir),
      folder_(cfg.SyncDir, cfg.Device, LockPath(configDir)),
      statePath_(StatePath(configDir)),
      importLockPath_(ImportLockPath(configDir)),
      pendingPath_(PendingPath(configDir)),
      batchBytes_(batchBytes),
      db_(db),
      storeLock_(storeLock),
      log_(std::move(log)) {
  rules_.dedupeAll = cfg.Dedupe == "all";
  rules_.maxEntries = cfg.MaxEntries > 0 ? static_cast<size_t>(cfg.MaxEntries) : 0;
  rules_.maxAge = cfg.MaxAge;
  if (auto w = Identity::Parse(cfg.Installation)) folder_.SetWriter(*w, cfg.InstallationSince);
  folder_.SetMaxAge(cfg.MaxAge);
  loadState();
}

// The state as the file has it now (another monitor of this history may have
// imported meanwhile); unchanged when the file is the one this process last
// read or wrote.
void Syncer::loadState() {
  auto stamp = os::StampOf(statePath_);
  if (stamp && stateStamp_ && *stamp == *stateStamp_) return;
  auto loaded = LoadState(statePath_);
  if (loaded) {
    // A fresh start (no state) reads every log from its start.
    if (!stamp || !stamp->exists) checkHeld_ = true;
    state_ = std::move(*loaded);
  } else {
    checkHeld_ = true;
    log_("Sync state unreadable, reading every log again: " + loaded.error().Text());
    state_ = SyncState{};
  }
  if (stamp) stateStamp_ = *stamp;
}

Status Syncer::Recorded(const Identity& id, const std::string& value, const text::Time& time) {
  Record r;
  r.id = id;
  r.value = value;
  r.time = time;
  r.device = folder_.Device();
  if (foreignWriter_) {
    republishDue_ = true;
    return Fail(Error("another installation writes " + folder_.OwnLogPath() +
                      " too: give each machine its own device name"));
  }
  auto ok = folder_.Append({r});
  if (!ok) republishDue_ = true;
  return ok;
}

Status Syncer::Deleted(const std::vector<Identity>& ids, const text::Time& time) {
  std::vector<Record> records;
  for (const Identity& id : ids) {
    Record r;
    r.kind = RecordKind::kDeletion;
    r.id = id;
    r.time = time;
    records.push_back(r);
  }
  return folder_.Append(records);
}

Result<ImportResult> Syncer::Import() {
  // Two monitors of one history would otherwise both find an entry new.
  auto lock = os::FileLock::Exclusive(importLockPath_);
  if (!lock) return Fail(lock.error());
  loadState();
  // A batch whose import was cut off: the history may hold some of it.
  if (auto pending = os::StampOf(pendingPath_); !pending || pending->exists) checkHeld_ = true;
  ImportResult result;
  // The identity an identity stands for here: itself, or the entry it was
  // passed over for.
  const auto heldAs = [&](const Identity& id) {
    auto it = state_.aliases.find(id);
    return it == state_.aliases.end() ? id : it->second;
  };
  while (true) {
    auto batch = folder_.ReadNew(state_.logs, batchBytes_, &result.problems);
    if (!batch) return Fail(batch.error());
    database::ImportRequest request;
    std::unordered_set<Identity, IdentityHash> deletedNow(batch->deletions.begin(), batch->deletions.end());
    std::unordered_set<Identity, IdentityHash> clearedNow;
    for (const auto& id : batch->clears) {
      if (!deletedNow.contains(id)) clearedNow.insert(id);
    }
    // Deletions already applied here (a log read again brings every old
    // one back) are not applied again. A deleted entry passed over here as
    // a duplicate takes the text it duplicated with it; so that every other
    // device deletes that text too, its deletion is told once it is done.
    std::vector<Identity> toDelete, viaAlias, toClear;
    for (const auto& id : deletedNow) {
      if (state_.deleted.contains(id)) continue;
      // A deletion of an identity never met here is kept for one that may
      // still arrive, but only so many: a log of made-up identities must
      // not grow the state without end.
      if (!state_.seen.contains(id) && state_.deleted.size() >= kMaxDeletionsKept) continue;
      toDelete.push_back(id);
      const Identity held = heldAs(id);
      if (held != id && !state_.deleted.contains(held) && !deletedNow.contains(held)) {
        toDelete.push_back(held);
        viaAlias.push_back(held);
      }
    }
    for (const auto& id : clearedNow) {
      if (state_.deleted.contains(id)) continue;
      toClear.push_back(id);
      if (const Identity held = heldAs(id); held != id) toClear.push_back(held);
    }
    for (const auto& id : toDelete) request.deleted.push_back(id.Hex());
    for (const auto& id : toClear) request.cleared.push_back(id.Hex());
    // Pins: the newest word on each entry, older than none applied before.
    std::unordered_map<Identity, SyncState::Pin, IdentityHash> pinsNow;
    for (const Record& r : batch->pins) {
      const SyncState::Pin p{r.time.unix, r.time.nsec, r.kind == RecordKind::kPin};
      const auto newer = [&](const SyncState::Pin& than) {
        return p.unix > than.unix || (p.unix == than.unix && p.nsec > than.nsec);
      };
      const Identity target = heldAs(r.id);
      if (auto it = state_.pins.find(target); it != state_.pins.end() && !newer(it->second)) continue;
      if (auto it = pinsNow.find(target); it != pinsNow.end() && !newer(it->second)) continue;
      pinsNow[target] = p;
    }
    for (const auto& [id, p] : pinsNow) request.pins.emplace_back(id.Hex(), p.pinned);
    std::unordered_set<Identity, IdentityHash> inBatch;
    std::vector<Identity> offered;
    std::vector<Identity> restored;
    for (Record& r : batch->entries) {
      // A clear here removed it, and a machine that kept it pinned wrote
      // it again: it comes back.
      const bool back = r.pinned && (state_.cleared.contains(r.id) || clearedNow.contains(r.id)) &&
                        !deletedNow.contains(r.id);
      if ((state_.seen.contains(r.id) && !back) || deletedNow.contains(r.id) || !inBatch.insert(r.id).second)
        continue;
      if (back) restored.push_back(r.id);
      offered.push_back(r.id);
      request.entries.push_back(database::Imported{r.id.Hex(), std::move(r.value), r.time, r.pinned});
    }
    // Deletions this device had not met yet (a log read again brings back
    // every old one).
    std::unordered_set<Identity, IdentityHash> seenBefore;
    for (const auto& id : batch->deletions) {
      if (state_.seen.contains(id)) seenBefore.insert(id);
    }
    if (!offered.empty()) {
      // A mark made before the history changes and removed once the state
      // says the batch is in: found at a start, it says the history may
      // hold some of the batch. An empty file, not synced on its own: it
      // outlives a killed process as it is, and the history's own fsync
      // that follows commits the directory's journal with it (ext4, XFS).
      auto mark = os::OpenFile(pendingPath_, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
      if (!mark) return Fail(mark.error());
    }
    std::unordered_set<std::string> kept;
    std::unordered_map<Identity, Identity, IdentityHash> aliasesNow;
    if (!request.entries.empty() || !request.deleted.empty() || !request.cleared.empty() ||
        !request.pins.empty()) {
      auto done = [&] {
        auto held = holdStore();
        return db_.Import(std::move(request), rules_);
      }();
      if (!done) return Fail(done.error());
      for (const auto& [passed, held] : done->aliases) {
        auto from = Identity::Parse(passed), to = Identity::Parse(held);
        if (from && to) state_.aliases[*from] = aliasesNow[*from] = heldAs(*to);
      }
      kept.insert(done->kept.begin(), done->kept.end());
      result.added += done->added.size();
    }
    if (!kept.empty()) {
      // Entries pinned here that a clear elsewhere removed there: written
      // again, pinned, so that the clearing machine takes them back.
      if (auto ok = republishKept(kept); !ok)
        log_("Sync: pinned entries not written again: " + ok.error().Text());
    }
    if (!viaAlias.empty()) {
      if (auto ok = Deleted(viaAlias, os::Now()); !ok)
        log_("Sync: deletion not written: " + ok.error().Text());
    }
    // What this batch adds to the state, appended to its file (the whole
    // file is written only now and then, or when something leaves it).
    SyncState delta;
    bool full = !restored.empty();
    const auto add = [](auto& set, auto& deltaSet, const Identity& id) {
      if (set.insert(id).second) deltaSet.insert(id);
    };
    state_.seen.reserve(state_.seen.size() + offered.size() + batch->deletions.size());
    for (const auto& id : offered) add(state_.seen, delta.seen, id);
    for (const auto& id : batch->deletions) add(state_.seen, delta.seen, id);
    for (const auto& id : toDelete) add(state_.deleted, delta.deleted, id);
    for (const auto& id : toClear) {
      if (kept.contains(id.Hex())) continue;
      add(state_.deleted, delta.deleted, id);
      add(state_.cleared, delta.cleared, id);
    }
    for (const auto& id : restored) {
      state_.deleted.erase(id);
      state_.cleared.erase(id);
    }
    for (const auto& [id, p] : pinsNow) state_.pins[id] = delta.pins[id] = p;
    for (const auto& [passed, held] : aliasesNow) delta.aliases[passed] = held;
    for (const auto& [device, pos] : batch->positions) {
      if (auto it = state_.logs.find(device); it == state_.logs.end() || it->second != pos)
        delta.logs[device] = pos;
    }
    for (const auto& [device, pos] : state_.logs) full = full || !batch->positions.contains(device);
    state_.logs = std::move(batch->positions);
    const bool changed = full || !delta.logs.empty() || !delta.seen.empty() || !delta.deleted.empty() ||
                         !delta.cleared.empty() || !delta.pins.empty() || !delta.aliases.empty();
    if (changed) {
      // Appended while the file is what this process last wrote and has
      // not grown past twice its last whole size (plus a margin).
      auto stamp = os::StampOf(statePath_);
      full = full || !stamp || !stamp->exists || !stateStamp_ || !(*stamp == *stateStamp_) ||
             static_cast<uint64_t>(stamp->size) > 2 * stateFullBytes_ + (uint64_t{1} << 20);
      Status ok = full ? SaveState(statePath_, state_) : AppendState(statePath_, delta);
      // Appended lines that would go past what the state can read back:
      // the whole state, each line once, may still fit.
      if (!full && !ok && ok.error().Code() == EFBIG) {
        full = true;
        ok = SaveState(statePath_, state_);
      }
      if (!ok) {
        stateStamp_.reset();
        return Fail(ok.error());
      }
      if (auto after = os::StampOf(statePath_)) {
        stateStamp_ = *after;
        if (full) stateFullBytes_ = static_cast<uint64_t>(after->size);
      }
    }
    if (!offered.empty()) ::unlink(pendingPath_.c_str());
    result.offered += offered.size();
    for (const auto& id : batch->deletions) result.deletions += seenBefore.contains(id) ? 0 : 1;
    result.deletions += toClear.size();
    result.skipped += batch->skippedNow;
    if (batch->foreignOwn > 0) {
      result.foreignOwn += batch->foreignOwn;
      foreignWriter_ = true;  // one writer a log: this one stops writing there
    }
    if (!batch->more) {
      checkHeld_ = false;
      return result;
    }
  }
}

Status Syncer::republishKept(const std::unordered_set<std::string>& kept) {
  std::vector<Record> records;
  auto held = holdStore();
  auto walked = db_.ForEachNewest(0, [&](const database::Entry& e) {
    if (!kept.contains(e.Sync)) return true;
    Record r;
    r.id = *Identity::Parse(e.Sync);
    r.value = e.Value;
    r.time = e.DateTime;
    r.device = folder_.Device();
    r.pinned = true;
    records.push_back(std::move(r));
    return true;
  });
  held = {};
  if (!walked) return Fail(walked.error());
  return folder_.Append(records);
}

bool Syncer::OwnLogLost() const {
  bool regular = false;
  auto stamp = os::StampOfLink(folder_.OwnLogPath(), regular);
  if (!stamp) return false;
  // Only a log this machine read before can have been lost.
  auto it = state_.logs.find(folder_.Device());
  if (it == state_.logs.end()) return false;
  if (!stamp->exists) return true;
  const bool sameFile = it->second.dev == static_cast<uint64_t>(stamp->dev) &&
                        it->second.ino == static_cast<uint64_t>(stamp->ino);
  if (sameFile) return static_cast<uint64_t>(stamp->size) < it->second.offset;
  // Another file: this machine's own compaction, or one that only grew
  // from what was read (the engine delivering it back) is no loss.
  if (folder_.CompactedHere(*stamp)) return false;
  if (auto fd = os::OpenRegularFile(folder_.OwnLogPath(), O_RDONLY | O_NOFOLLOW);
      fd && it->second.prefix != 0 && static_cast<uint64_t>(stamp->size) >= it->second.offset) {
    auto h = PrefixHash(fd->get(), folder_.OwnLogPath(), it->second.offset);
    if (h && *h == it->second.prefix) return false;
  }
  return true;
}

Result<size_t> Syncer::Republish(bool lost) {
  std::unordered_set<Identity, IdentityHash> deletionsLogged;
  auto logged = folder_.LoggedIdentities(&deletionsLogged);
  if (!logged) return Fail(logged.error());
  auto held = holdStore();
  if (auto ok = db_.Refresh(); !ok) return Fail(ok.error());
  std::vector<Record> missing;
  const text::Time now = os::Now();
  auto walked = db_.ForEachNewest(0, [&](const database::Entry& e) {
    auto id = Identity::Parse(e.Sync);
    if (!id) return true;
    if (!logged->contains(*id) && !state_.seen.contains(*id)) {
      Record r;
      r.id = *id;
      r.value = e.Value;
      r.time = e.DateTime;
      r.device = folder_.Device();
      r.pinned = e.Pinned;
      missing.push_back(std::move(r));
    } else if (lost && e.Pinned) {
      Record r;
      r.kind = RecordKind::kPin;
      r.id = *id;
      // When it was pinned, so that a later unpin elsewhere still wins.
      r.time = now;
      if (auto p = state_.pins.find(*id); p != state_.pins.end() && p->second.pinned) {
        r.time = text::Time{p->second.unix, p->second.nsec, 0};
      }
      missing.push_back(std::move(r));
    }
    return true;
  });
  held = {};
  if (!walked) return Fail(walked.error());
  if (lost) {
    for (const Identity& id : state_.deleted) {
      if (deletionsLogged.contains(id)) continue;
      Record r;
      r.kind = RecordKind::kDeletion;
      r.id = id;
      r.time = now;
      missing.push_back(std::move(r));
    }
  }
  if (auto ok = folder_.Append(missing); !ok) return Fail(ok.error());
  return missing.size();
}

Status Syncer::Compact() {
  auto done = folder_.Compact(os::Now());
  if (!done) return Fail(done.error());
  return Prune();
}

Status Syncer::Prune() {
  auto lock = os::FileLock::Exclusive(importLockPath_);
  if (!lock) return Fail(lock.error());
  loadState();
  auto logged = folder_.LoggedIdentities();
  if (!logged) return Fail(logged.error());
  // What no log names can come back from none: forgetting it is safe. The
  // deletions stay (bounded by kMaxDeletionsKept): a stale copy of a log
  // put back must not bring a deleted text back.
  const size_t before = state_.seen.size() + state_.aliases.size() + state_.pins.size();
  const auto gone = [&](const Identity& id) { return !logged->contains(id) && !state_.deleted.contains(id); };
  std::erase_if(state_.seen, gone);
  std::erase_if(state_.aliases, [&](const auto& kv) { return gone(kv.first); });
  std::erase_if(state_.pins, [&](const auto& kv) { return gone(kv.first); });
  const size_t after = state_.seen.size() + state_.aliases.size() + state_.pins.size();
  if (after == before) return {};
  if (auto ok = SaveState(statePath_, state_); !ok) {
    stateStamp_.reset();
    return Fail(ok.error());
  }
  if (auto stamp = os::StampOf(statePath_)) {
    stateStamp_ = *stamp;
    stateFullBytes_ = static_cast<uint64_t>(stamp->size);
  }
  return {};
}

void Syncer::Run(std::stop_token stop) {
  using namespace std::chrono_literals;
  bool toldForeign = false;
  std::set<std::string> toldProblems;
  std::string toldWatch;
  const auto importNow = [&] {
    // What commands kept while the folder could not take it.
    if (auto flushed = FlushOutbox(configDir_, folder_); !flushed) {
      log_("Sync: kept deletions and pins not written yet: " + flushed.error().Text());
    }
    // The own log removed or replaced (by hand, by the engine carrying a
    // deletion or a conflict): written again at once.
    if (OwnLogLost()) {
      if (auto n = Republish(true); !n) {
        log_("Sync: cannot write the own log again: " + n.error().Text());
      } else {
        log_("Sync: " + folder_.OwnLogPath() + " was removed or replaced; wrote " + std::to_string(*n) +
             " records again");
      }
    }
    auto r = Import();
    if (!r) {
      log_("Sync import failed: " + r.error().Text());
      return;
    }
    // Each problem once while it lasts, not once per event in the folder.
    std::set<std::string> now(r->problems.begin(), r->problems.end());
    for (const auto& p : now) {
      if (!toldProblems.contains(p)) log_("Sync: " + p);
    }
    toldProblems = std::move(now);
    if (r->skipped > 0) log_("Sync: skipped " + std::to_string(r->skipped) + " lines that are not records");
    if (republishDue_.exchange(false) && !foreignWriter_) {
      if (auto n = Republish(); !n) {
        republishDue_ = true;
      } else if (*n > 0) {
        log_("Sync: wrote " + std::to_string(*n) + " recorded entries missing from " + folder_.OwnLogPath());
      }
    }
    if (r->foreignOwn > 0 && !toldForeign) {
      toldForeign = true;
      log_("Sync: " + folder_.OwnLogPath() + " holds " + std::to_string(r->foreignOwn) +
           " records another installation wrote: two machines use the device name '" + folder_.Device() +
           "'; give each its own (\"device\" in the configuration); not writing there any more");
    }
    if (r->deletions > 0) {
      if (auto ok = Compact(); !ok) log_("Sync compaction failed: " + ok.error().Text());
    }
  };
  while (!stop.stop_requested()) {
    auto watch = os::DirWatch::Open(folder_.Dir());
    if (!watch) {
      // Said once; the folder is looked for again in a while.
      if (watch.error().Text() != toldWatch) {
        toldWatch = watch.error().Text();
        log_("Sync folder not watched: " + toldWatch + " (recording here; syncing starts once it is there)");
      }
    } else {
      toldWatch.clear();
      std::stop_callback wake(stop, [&] { watch->Wake(); });
      importNow();
      if (auto n = Republish(); !n) {
        log_("Sync: cannot check the own log: " + n.error().Text());
      } else if (*n > 0) {
        log_("Sync: wrote " + std::to_string(*n) + " recorded entries missing from " + folder_.OwnLogPath());
      }
      if (auto ok = Compact(); !ok) log_("Sync compaction failed: " + ok.error().Text());
      while (!stop.stop_requested()) {
        auto woke = watch->Wait(-1);
        if (!woke) {
          log_("Sync folder watch failed: " + woke.error().Text());
          break;
        }
        if (*woke == os::DirWatch::Woke::kWoken) continue;
        if (*woke == os::DirWatch::Woke::kGone) {
          log_("Sync folder " + folder_.Dir() + " went away; watching for it again");
          break;
        }
        // A sync engine writes a file in several steps: take them as one.
        while (!stop.stop_requested()) {
          auto more = watch->Wait(50);
          if (!more || *more != os::DirWatch::Woke::kChanged) break;
        }
        if (!stop.stop_requested()) importNow();
      }
    }
    // The folder is missing or the watch failed: look again in a while.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, stop, 5s, [] { return false; });
  }
}

Result<FolderReport> ReportFolder(const config::Config& cfg, const std::string& configDir) {
  FolderReport report;
  report.dir = cfg.SyncDir;
  report.device = cfg.Device;
  auto names = os::ListDirectory(cfg.SyncDir);
  if (!names && names.error().Code() == ENOENT) {
    report.missing = true;
    return report;
  }
  if (!names) return Fail(names.error());
  auto state = LoadState(StatePath(configDir));
  if (!state) {
    report.problems.push_back(state.error().Text());
    state = SyncState{};
  }
  const std::optional<Identity> me = Identity::Parse(cfg.Installation);
  bool ownSeen = false;
  std::vector<std::string> conflictPaths;
  for (const std::string& name : *names) {
    auto device = DeviceOfLogFile(name);
    if (!device) {
      if (name.find(".sync-conflict-") != std::string::npos && name.ends_with(".jsonl")) {
        conflictPaths.push_back(cfg.SyncDir + "/" + name);
      }
      continue;
    }
    if (*device == cfg.Device) ownSeen = true;
    const std::string path = cfg.SyncDir + "/" + name;
    bool regular = false;
    auto stamp = os::StampOfLink(path, regular);
    if (!stamp || !regular) {
      report.problems.push_back(path + ": not a regular file");
      continue;
    }
    FolderReport::Device d;
    d.name = *device;
    d.bytes = static_cast<uint64_t>(stamp->size);
    d.lastWrite.unix = stamp->mtimeSec;
    d.lastWrite.nsec = static_cast<int32_t>(stamp->mtimeNsec);
    d.own = *device == cfg.Device;
    if (auto it = state->logs.find(*device); it != state->logs.end()) {
      d.skipped = it->second.skipped;
      if (d.own && it->second.dev == static_cast<uint64_t>(stamp->dev) &&
          it->second.ino == static_cast<uint64_t>(stamp->ino) && d.bytes < it->second.offset) {
        report.ownLogCut = true;
      }
    }
    if (d.own) {
      auto fd = os::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
      if (!fd) {
        report.problems.push_back(fd.error().Text());
      } else {
        LineReader reader(fd->get(), path, 0, MaxRecordLine());
        std::string_view line;
        while (true) {
          auto got = reader.Next(line);
          if (!got) {
            report.problems.push_back(got.error().Text());
            break;
          }
          if (*got == LineReader::Got::kEnd) {
            if (reader.Offset() < d.bytes)
              ++report.foreignLines;  // a cut last line: no append of ours leaves one
            break;
          }
          std::optional<Record> rec;
          if (*got == LineReader::Got::kLine) rec = DecodeRecord(line);
          if (!rec || (rec->kind == RecordKind::kEntry && rec->device != cfg.Device)) ++report.foreignLines;
          if (rec && me && rec->writer && *rec->writer != *me && rec->time.unix >= cfg.InstallationSince)
            ++report.otherWriters;
        }
      }
    }
    report.devices.push_back(std::move(d));
  }
  if (!ownSeen && state->logs.contains(cfg.Device)) report.ownLogMissing = true;
  if (!conflictPaths.empty()) {
    // What the logs hold and what was deleted, to judge the copies by.
    Folder folder(cfg.SyncDir, cfg.Device, LockPath(configDir));
    std::unordered_set<Identity, IdentityHash> deletions;
    auto logged = folder.LoggedIdentities(&deletions);
    if (!logged) {
      report.problems.push_back(logged.error().Text());
    } else {
      for (const std::string& path : conflictPaths) {
        report.conflicts.files.push_back(path);
        auto fd = os::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
        if (!fd) {
          report.problems.push_back(fd.error().Text());
          continue;
        }
        LineReader reader(fd->get(), path, 0, MaxRecordLine());
        std::string_view line;
        while (true) {
          auto got = reader.Next(line);
          if (!got || *got == LineReader::Got::kEnd) break;
          if (*got != LineReader::Got::kLine) continue;
          auto rec = DecodeRecord(line);
          if (!rec || rec->kind != RecordKind::kEntry) continue;
          ++report.conflicts.texts;
          if (deletions.contains(rec->id) || state->deleted.contains(rec->id)) {
            ++report.conflicts.deleted;
          } else if (!logged->contains(rec->id)) {
            ++report.conflicts.orphaned;
          }
        }
      }
    }
  }
  return report;
}

}  // namespace vup::sync
