// `vup doctor` (doctor.cpp): the report of what vup sees and what to do
// about each problem.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "cmd/command.hpp"

namespace vup::cmd {

// Adds the `doctor` command under `root` (once; it lives as long as the
// process).
void AddDoctorCommand(Command& root);

// The version in the output of `wl-paste --version` ("wl-clipboard 2.2.1"
// gives {2, 2, 1}, "wl-clipboard 2.2" {2, 2, 0}), or nullopt when it names
// none.
std::optional<std::array<int, 3>> ParseWlClipboardVersion(std::string_view versionOutput);

}  // namespace vup::cmd
