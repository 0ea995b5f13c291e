#include "sync/syncer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "os/clock.hpp"
#include "os/dirwatch.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"
#include "sync/line_reader.hpp"

namespace vup::sync {
namespace {}  // namespace

std::string StatePath(const std::string& configDir) { return configDir + "/vup-sync.state"; }
std::string LockPath(const std::string& configDir) { return configDir + "/vup-sync.lock"; }
std::string ImportLockPath(const std::string& configDir) { return configDir + "/vup-sync-import.lock"; }
std::string PendingPath(const std::string& configDir) { return configDir + "/vup-sync.pending"; }

Syncer::Syncer(const config::Config& cfg, const std::string& configDir, LocalHistory& history,
               std::function<void(const std::string&)> log, uint64_t batchBytes)
    : folder_(cfg.SyncDir, cfg.Device, LockPath(configDir)),
      statePath_(StatePath(configDir)),
      importLockPath_(ImportLockPath(configDir)),
      pendingPath_(PendingPath(configDir)),
      batchBytes_(batchBytes),
      history_(history),
      log_(std::move(log)) {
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
  return folder_.Append({r});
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
  while (true) {
    auto batch = folder_.ReadNew(state_.logs, batchBytes_, &result.problems);
    if (!batch) return Fail(batch.error());
    std::unordered_set<Identity, IdentityHash> deletedNow(batch->deletions.begin(), batch->deletions.end());
    // Deletions already applied here (a log read again brings every old
    // one back) are not applied again.
    // A deleted entry passed over here as a duplicate takes the text it
    // duplicated with it.
    // So that every other device deletes that text too, its deletion is
    // told once it is done here.
    std::vector<Identity> toDelete, viaAlias;
    for (const auto& id : deletedNow) {
      if (state_.deleted.contains(id)) continue;
      toDelete.push_back(id);
      if (auto it = state_.aliases.find(id); it != state_.aliases.end() &&
                                             !state_.deleted.contains(it->second) &&
                                             !deletedNow.contains(it->second)) {
        toDelete.push_back(it->second);
        viaAlias.push_back(it->second);
      }
    }
    std::unordered_set<Identity, IdentityHash> inBatch;
    std::vector<ImportedEntry> adds;
    for (Record& r : batch->entries) {
      if (state_.seen.contains(r.id) || deletedNow.contains(r.id) || !inBatch.insert(r.id).second) continue;
      adds.push_back(ImportedEntry{r.id, std::move(r.value), r.time});
    }
    // Deletions this device had not met yet (a log read again brings back
    // every old one).
    std::unordered_set<Identity, IdentityHash> seenBefore;
    for (const auto& id : batch->deletions) {
      if (state_.seen.contains(id)) seenBefore.insert(id);
    }
    std::vector<Identity> added;
    added.reserve(adds.size());
    for (const auto& a : adds) added.push_back(a.id);
    if (!added.empty()) {
      // A mark made before the history changes and removed once the state
      // says the batch is in: found at a start, it says the history may
      // hold some of the batch. An empty file, not synced on its own: it
      // outlives a killed process as it is, and the history's own fsync
      // that follows commits the directory's journal with it (ext4, XFS).
      auto mark = os::OpenFile(pendingPath_, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
      if (!mark) return Fail(mark.error());
    }
    if (!added.empty() || !toDelete.empty()) {
      auto aliases = history_.Apply(std::move(adds), toDelete, checkHeld_);
      if (!aliases) return Fail(aliases.error());
      for (const Alias& a : *aliases) state_.aliases[a.passedOver] = a.heldAs;
    }
    if (!viaAlias.empty()) {
      if (auto ok = Deleted(viaAlias, os::Now()); !ok)
        log_("Sync: deletion not written: " + ok.error().Text());
    }
    state_.seen.reserve(state_.seen.size() + added.size() + batch->deletions.size());
    for (const auto& id : added) state_.seen.insert(id);
    for (const auto& id : batch->deletions) state_.seen.insert(id);
    for (const auto& id : toDelete) state_.deleted.insert(id);
    const bool moved = batch->positions != state_.logs;
    state_.logs = std::move(batch->positions);
    if (moved || !added.empty() || !toDelete.empty()) {
      if (auto ok = SaveState(statePath_, state_); !ok) {
        stateStamp_.reset();
        return Fail(ok.error());
      }
      if (auto stamp = os::StampOf(statePath_)) stateStamp_ = *stamp;
    }
    if (!added.empty()) ::unlink(pendingPath_.c_str());
    result.offered += added.size();
    for (const auto& id : batch->deletions) result.deletions += seenBefore.contains(id) ? 0 : 1;
    result.skipped += batch->skippedNow;
    if (!batch->more) {
      checkHeld_ = false;
      return result;
    }
  }
}

Result<size_t> Syncer::Republish() {
  auto logged = folder_.LoggedIdentities();
  if (!logged) return Fail(logged.error());
  std::vector<Record> missing;
  auto walked = history_.ForEachSynced([&](const ImportedEntry& e) {
    if (logged->contains(e.id) || state_.seen.contains(e.id)) return;
    Record r;
    r.id = e.id;
    r.value = e.value;
    r.time = e.time;
    r.device = folder_.Device();
    missing.push_back(std::move(r));
  });
  if (!walked) return Fail(walked.error());
  if (auto ok = folder_.Append(missing); !ok) return Fail(ok.error());
  return missing.size();
}

Status Syncer::Compact() {
  auto done = folder_.Compact(os::Now());
  if (!done) return Fail(done.error());
  return {};
}

void Syncer::Run(std::stop_token stop) {
  using namespace std::chrono_literals;
  const auto importNow = [&] {
    auto r = Import();
    if (!r) {
      log_("Sync import failed: " + r.error().Text());
      return;
    }
    for (const auto& p : r->problems) log_("Sync: " + p);
    if (r->skipped > 0) log_("Sync: skipped " + std::to_string(r->skipped) + " lines that are not records");
    if (r->deletions > 0) {
      if (auto ok = Compact(); !ok) log_("Sync compaction failed: " + ok.error().Text());
    }
  };
  while (!stop.stop_requested()) {
    auto watch = os::DirWatch::Open(folder_.Dir());
    if (!watch) {
      log_("Sync folder not watched: " + watch.error().Text());
    } else {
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
  if (!names) return Fail(names.error());
  auto state = LoadState(StatePath(configDir));
  if (!state) {
    report.problems.push_back(state.error().Text());
    state = SyncState{};
  }
  for (const std::string& name : *names) {
    auto device = DeviceOfLogFile(name);
    if (!device) continue;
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
        }
      }
    }
    report.devices.push_back(std::move(d));
  }
  return report;
}

}  // namespace vup::sync
