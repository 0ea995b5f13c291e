// MonitorSync: the sync beside a running monitor. Its thread imports what
// other devices wrote, through a Database of its own on the same history
// file (the store's lock orders its changes with the monitor's); the
// monitor asks it for the identity of each text it records and hands it the
// entry once recorded, for this device's log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {

class MonitorSync {
 public:
  // Loads its own view of the history at cfg.DBPath() and starts the import
  // thread. `log` gets one line per problem or import (from that thread and
  // from the caller's).
  static Result<std::unique_ptr<MonitorSync>> Start(const config::Config& cfg, const std::string& configDir,
                                                    std::function<void(const std::string&)> log);
  // Stops the import thread and waits for it.
  ~MonitorSync();

  // The identity the next recorded text carries: 32 lower-case hex digits.
  std::string NewIdentity() const;
  // Appends `e` (just recorded, its Sync set) to this device's log; errors
  // go to the log.
  void Recorded(const database::Entry& e);

 private:
  MonitorSync() = default;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Syncer> syncer_;
  std::jthread thread_;
};

}  // namespace vup::sync
