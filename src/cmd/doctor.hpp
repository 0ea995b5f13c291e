// `vup doctor` (doctor.cpp): the report of what vup sees and what to do
// about each problem.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/command.hpp"
#include "config/config.hpp"

namespace vup::cmd {

// Adds the `doctor` command under `root` (once; it lives as long as the
// process).
void AddDoctorCommand(Command& root);

// The version in the output of `wl-paste --version` ("wl-clipboard 2.2.1"
// gives {2, 2, 1}, "wl-clipboard 2.2" {2, 2, 0}), or nullopt when it names
// none.
std::optional<std::array<int, 3>> ParseWlClipboardVersion(std::string_view versionOutput);

// The report's sync section (doctor_sync.cpp), nothing without syncDir: the
// folder, each machine's log, and each problem (`problem(what, todo)`): a
// folder not there, another installation writing this machine's log, this
// machine's log missing, cut or written by another program, and the sync
// engine's conflict copies with the texts they keep.
void ReportSyncFolder(const config::Config& cfg, const std::string& configDir,
                      const std::function<void(const std::string&)>& line,
                      const std::function<void(const std::string&, const std::string&)>& problem);

}  // namespace vup::cmd
