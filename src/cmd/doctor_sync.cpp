// `vup doctor`'s section on the sync folder.
#include <algorithm>

#include "cmd/doctor.hpp"
#include "os/clock.hpp"
#include "sync/syncer.hpp"
#include "text/text.hpp"
#include "text/time.hpp"

namespace vup::cmd {
namespace {

// Turns the result of one sync::ReportFolder call into report text: facts go to `line`, and each
// trouble goes to `problem` together with its remedy. The checks run from the folder as a whole to
// its machines, then to this machine's own log, and last to conflict copies. A folder that cannot
// be read or is not there ends the section early, since the later checks describe its contents.
// Names, paths and error texts pass through text::ShowControls on their way into a message.
std::string shown(std::string_view s) { return text::ShowControls(s); }
std::string inQuotes(std::string_view s) { return "\"" + shown(s) + "\""; }

}  // namespace

void ReportSyncFolder(const config::Config& cfg, const std::string& configDir,
                      const std::function<void(const std::string&)>& line,
                      const std::function<void(const std::string&, const std::string&)>& problem) {
  if (cfg.SyncDir.empty()) return;
  auto folder = sync::ReportFolder(cfg, configDir);
  // Must come before any use of `folder`, which holds a value only past this return.
  if (!folder) {
    problem("the sync folder cannot be read: " + shown(folder.error().Text()),
            "Check that syncDir names a folder this user may read and write");
    return;
  }
  // A folder that does not exist is a successful result with `missing` set, not an error, so it
  // gets its own advice.
  if (folder->missing) {
    problem("the sync folder " + inQuotes(folder->dir) +
                " does not exist: the history works here, but nothing reaches or leaves the other machines",
            "Let the sync engine make it, mount the disk it is on, or correct syncDir; the monitor starts "
            "syncing once it is there");
    return;
  }
  line("Sync folder: " + shown(folder->dir) + ", this machine's name in it " + inQuotes(folder->device) +
       ", " + DoctorPlural(folder->devices.size(), "machine", "machines") + " seen");
  // With 2048 bytes and 3 skipped lines, an entry reads "  name (this machine): 2048 bytes, last
  // written ..., 3 lines skipped"; the last part is left out at zero.
  for (const auto& d : folder->devices) {
    std::string l = "  " + shown(d.name) + (d.own ? " (this machine)" : "") + ": " + std::to_string(d.bytes) +
                    " bytes, last written " + DoctorAgo(d.lastWrite);
    if (d.skipped > 0) l += ", " + DoctorPlural(d.skipped, "line", "lines") + " skipped";
    line(l);
  }
  const std::string ownLog = inQuotes(folder->device + ".jsonl");
  // Another installation's records take precedence: with 2 of them and 5 foreign lines, only the
  // shared device name is reported. The missing and cut checks below are independent and can add
  // their own problems.
  if (folder->otherWriters > 0) {
    problem("another installation of vup writes this machine's log " + ownLog + " too (" +
                DoctorPlural(folder->otherWriters, "record", "records") +
                "): two machines use the device name " + inQuotes(folder->device) +
                ", so neither sees the other's copies",
            "Give each machine its own name (\"device\" in ~/.config/vup/config.json, or remove it for the "
            "default, which is unique), then restart each monitor");
  } else if (folder->foreignLines > 0) {
    problem(DoctorPlural(folder->foreignLines, "line", "lines") + " in this machine's log " + ownLog +
                (folder->foreignLines == 1 ? " was" : " were") + " not written by it",
            "Only this machine writes its own log: restore the file from the sync engine's versions");
  }
  if (folder->ownLogMissing) {
    problem(
        "this machine's log " + ownLog + " is gone from the sync folder (removed here or on another machine)",
        "Start the monitor (vup service start): it writes the log again at once, with its deletions");
  }
  if (folder->ownLogCut) {
    problem("this machine's log was cut short by another program",
            "Start the monitor (vup service start): it writes the missing records again");
  }
  const auto& c = folder->conflicts;
  if (!c.files.empty()) {
    std::string what = DoctorPlural(c.files.size(), "conflict copy", "conflict copies") +
                       " the sync engine made keep " + DoctorPlural(c.texts, "text", "texts");
    // The optional parts appear only above zero: 2 files, 5 texts, 1 deleted and 0 orphaned give
    // "2 conflict copies the sync engine made keep 5 texts, 1 of them deleted".
    if (c.deleted > 0) what += ", " + std::to_string(c.deleted) + " of them deleted";
    if (c.orphaned > 0) what += ", " + std::to_string(c.orphaned) + " that no log holds";
    std::string files;
    for (const auto& f : c.files) files += (files.empty() ? "" : " ") + shown(f);
    problem(what, "vup never reads them; remove them once nothing in them is wanted: rm " + files);
  }
  for (const auto& p : folder->problems) problem(shown(p), "See the sync folder's files");
}

}  // namespace vup::cmd
