#include "cmd/session.hpp"

#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {

Session NewSession(config::Config cfg, std::string configDir) {
  Session s;
  s.cfg = std::move(cfg);
  s.configDir = std::move(configDir);
  if (!s.cfg.SyncDir.empty()) s.sync = std::make_unique<sync::Outbox>(s.cfg, s.configDir);
  return s;
}

std::unique_ptr<database::Database> LoadStore(const config::Config& cfg) {
  // The index of the history lives in the user's cache directory.
  auto db = database::Database::Load(cfg.DBPath(),
                                     database::LoadOptions{.scan = {}, .indexDir = config::CacheDir()});
  if (!db) fatal("Error loading database: " + text::ShowError(db.error()) + "\n");
  return std::move(*db);
}

void Session::Deleted(const std::vector<database::Entry>& entries) const {
  if (!sync || entries.empty()) return;
  if (auto ok = sync->Deleted(entries); !ok) {
    sayErr("Error telling the other devices of the deletion: " + text::ShowError(ok.error()) + "\n");
  }
}

std::function<void(const database::Entry&)> Session::OnDeleted() const {
  if (!sync) return {};
  // The list owns the terminal meanwhile: an error is not drawn over it.
  return [this](const database::Entry& e) { (void)sync->Deleted({e}); };
}

tui::Undo Session::ListUndo() const {
  tui::Undo u;
  u.dedupeAll = cfg.Dedupe == "all";
  if (!sync) return u;
  u.identity = [this](const database::Entry& deleted) { return sync->RestoredIdentity(deleted); };
  u.onRestored = [this](const database::Entry& restored) { return sync->Restored({restored}); };
  return u;
}

}  // namespace vup::cmd
