// Deletions a person makes (`vup -d`, the list's `d`, `--clear`), told to
// the other devices through a deletion record in this device's log. Trims,
// limits and expiry never come here: they stay local. An undone deletion
// (the list's `u`) goes back to the other devices as a new entry of this
// device, under a fresh identity: the old one stays deleted everywhere.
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

// The identity an entry deleted a moment ago carries when it is put back:
// with syncDir set, a fresh one when `deleted` carried one (its deletion
// went to the other devices), else none.
std::string RestoredIdentity(const database::Entry& deleted);

// Appends an entry record, as the monitor writes for a copy, for each of
// `restored` (put back, their Sync from RestoredIdentity) that carries an
// identity, in one write. An error leaves the local history as it is; the
// caller reports it.
Status NoteRestored(const std::vector<database::Entry>& restored);

}  // namespace vup::sync
