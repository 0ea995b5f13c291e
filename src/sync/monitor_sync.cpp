#include "sync/monitor_sync.hpp"

namespace vup::sync {

Result<std::unique_ptr<MonitorSync>> MonitorSync::Start(const config::Config& cfg,
                                                        const std::string& configDir, database::Database& db,
                                                        std::mutex& storeLock,
                                                        std::function<void(const std::string&)> log) {
  std::unique_ptr<MonitorSync> s(new MonitorSync());
  s->log_ = std::move(log);
  s->syncer_ = std::make_unique<Syncer>(cfg, configDir, db, s->log_, Syncer::kBatchBytes, &storeLock);
  s->thread_ = std::jthread([syncer = s->syncer_.get()](std::stop_token stop) { syncer->Run(stop); });
  return s;
}

MonitorSync::~MonitorSync() {
  // There is no thread when Start failed to load the database.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::string MonitorSync::NewIdentity() const { return Identity::Random().Hex(); }

void MonitorSync::Recorded(const database::Entry& e) {
  auto id = Identity::Parse(e.Sync);
  if (!id) return;
  if (auto ok = syncer_->Recorded(*id, e.Value, e.DateTime); !ok) {
    log_("Sync: not written to " + syncer_->folder().OwnLogPath() + ": " + ok.error().Text());
  }
}

}  // namespace vup::sync
