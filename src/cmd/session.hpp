// Session: what one invocation works with, built once by the command layer
// after the configuration was read and handed down to the commands that
// need it: the configuration, the opener of its history store and, when
// "syncDir" is set, this machine's outbox to the other machines. Lower
// rooms (the list) get a callback from it, never a global.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "database/database.hpp"
#include "sync/outbox.hpp"
#include "tui/model.hpp"

namespace vup::cmd {

// How every command reads the history: the defaults, but for the scan's
// instruction set when VUP_SCAN_ISA names one (portable, sse2, avx2,
// avx512), for measuring the paths of other machines than this one. Read
// once; an unknown name, or one this CPU lacks, ends the process.
database::LoadOptions StoreOptions();
// StoreOptions for a command that wants the entry of `id` alone
// (LoadOptions::only).
database::LoadOptions ForID(const std::string& id);

// Loads the history file `cfg` names; on failure prints "Error loading
// database: %v" and ends the process with status 1.
std::unique_ptr<database::Database> LoadStore(const config::Config& cfg,
                                              const database::LoadOptions& options = StoreOptions());

struct Session {
  config::Config cfg;
  std::string configDir;
  std::unique_ptr<sync::Outbox> sync;  // null without "syncDir"
  // The shell whose line editor a picker runs for (`vup __widget SHELL`),
  // or "".
  std::string widgetShell;

  // LoadStore(cfg, options).
  std::unique_ptr<database::Database> LoadStore(const database::LoadOptions& options = StoreOptions()) const {
    return cmd::LoadStore(cfg, options);
  }

  // Tells the other machines that a person deleted `entries` (those that
  // carry a sync identity; nothing without "syncDir"), or that a clear
  // removed them. When the folder cannot take it now it is kept and told
  // later, and the command says so on standard error; when it cannot even
  // be kept, the command says so and ends with status 1.
  void Deleted(const std::vector<database::Entry>& entries, bool cleared = false) const;
  // The same for pins and unpins.
  void Pinned(const std::vector<database::Entry>& entries, bool pinned) const;
  // The same for the list's deletions, as a callback it can hold.
  std::function<void(const database::Entry&)> OnDeleted() const;
  // How the list's "u" puts a deletion back: by the dedupe rule and, with
  // "syncDir", as a new entry of this machine's log under a fresh identity.
  tui::Undo ListUndo() const;
};

// The session of `cfg`, whose machine-local files live in `configDir`.
Session NewSession(config::Config cfg, std::string configDir);

}  // namespace vup::cmd
