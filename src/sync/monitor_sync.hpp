// MonitorSync: the sync beside a running monitor. Its thread imports what
// other devices wrote into the monitor's own store (one store, one judge);
// the
// monitor asks it for the identity of each text it records and hands it the
// entry once recorded, for this device's log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {

class MonitorSync {
 public:
  // Starts the import thread on the monitor's store `db`, which both
  // threads use under `storeLock` (both borrowed; they must outlive this).
  // `log` gets one line per problem or import (from that thread and from
  // the caller's).
  static Result<std::unique_ptr<MonitorSync>> Start(const config::Config& cfg, const std::string& configDir,
                                                    database::Database& db, std::mutex& storeLock,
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
  std::unique_ptr<Syncer> syncer_;
  std::jthread thread_;
};

}  // namespace vup::sync
