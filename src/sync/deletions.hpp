// Deletions a person makes (`vup -d`, the list's `d`, `--clear`), told to
// the other devices through a deletion record in this device's log. Trims,
// limits and expiry never come here: they stay local. A text a command
// records itself (`--copy -`) goes into the same log as the monitor's do.
//
// The command layer sets the configuration once, after reading it and
// before any deletion; with "syncDir" unset nothing is ever written.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "database/entry.hpp"

namespace vup::sync {

// `configDir` is where the own log's lock lives (config::ConfigDir()).
void SetDeletionConfig(const config::Config& cfg, const std::string& configDir);

// Appends one deletion record for each of `entries` that carries an
// identity, in one write. An error leaves the local deletion as it is; the
// caller reports it.
Status NoteDeleted(const std::vector<database::Entry>& entries);

// The sync identity for a text a command is about to record: fresh and
// random, or "" when sync is off.
std::string NewIdentity();

// Appends `e`, just recorded by a command with the identity NewIdentity
// gave, to this device's log; nothing when it has none or sync is off.
Status NoteRecorded(const database::Entry& e);

}  // namespace vup::sync
