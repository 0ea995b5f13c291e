// `vup doctor` (doctor.cpp): the report of what vup sees and what to do
// about each problem.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard.hpp"
#include "cmd/command.hpp"
#include "config/config.hpp"
#include "service/state.hpp"
#include "text/time.hpp"

namespace vup::cmd {

// Adds the `doctor` command under `root` (once; it lives as long as the
// process).
void AddDoctorCommand(Command& root);

// The version in the output of `wl-paste --version` ("wl-clipboard 2.2.1"
// gives {2, 2, 1}, "wl-clipboard 2.2" {2, 2, 0}), or nullopt when it names
// none.
std::optional<std::array<int, 3>> ParseWlClipboardVersion(std::string_view versionOutput);

// How the report words a count ("1 line", "3 lines") and a time (the local
// date and time with how long ago it was: "2026-07-01 19:00:00 (5m ago)").
std::string DoctorPlural(int64_t n, const std::string& one, const std::string& many);
std::string DoctorAgo(const text::Time& t);

// The report's sync section (doctor_sync.cpp), nothing without syncDir: the
// folder, each machine's log, and each problem (`problem(what, todo)`): a
// folder not there, another installation writing this machine's log, this
// machine's log missing, cut or written by another program, and the sync
// engine's conflict copies with the texts they keep.
void ReportSyncFolder(const config::Config& cfg, const std::string& configDir,
                      const std::function<void(const std::string&)>& line,
                      const std::function<void(const std::string&, const std::string&)>& problem);
// keepClipboard in the report (doctor_clipboard.cpp): nothing while it is
// off; else a line on how the monitor learns that the clipboard's owner has
// gone on `server`, or a warning when it cannot, and a warning when the
// configuration changed after the running monitor of `state` started and
// read it.
using DoctorLine = std::function<void(const std::string&)>;
using DoctorWarning = std::function<void(const std::string& what, const std::string& todo)>;
void ReportKeepClipboard(clipboard::DisplayServer server, const std::optional<service::MonitorState>& state,
                         const DoctorLine& line, const DoctorWarning& warning);

}  // namespace vup::cmd
