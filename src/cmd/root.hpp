// The command layer: the command tree, the process-wide settings it fills in
// before an action runs, and the root command's actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "database/database.hpp"

namespace vup::cmd {

inline constexpr const char* Version = "0.1.0";

// Set once by the configuration initializer before any action runs; read-only
// afterwards.
extern config::Config cfg;

// Flag variables, written by the parser before the action runs.
extern bool versionFlag;
extern bool listFlag;
extern int64_t listLimitFlag;
extern int64_t limitFlag;
extern std::string searchFlag;
extern std::string deleteFlag;
extern bool foregroundFlag;

// Runs one invocation; returns the exit status (0), or ends the process with
// status 1 itself on a fatal error.
int Execute(int argc, char** argv);

// Loads the history file named by cfg; on failure prints
// "Error loading database: %v" and ends the process with status 1.
std::unique_ptr<database::Database> loadDatabase();

}  // namespace vup::cmd
