#include "cmd/session.hpp"

#include <cstdlib>
#include <optional>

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

database::LoadOptions StoreOptions() {
  static const database::LoadOptions options = [] {
    database::LoadOptions o;
    // The index of the history lives in the user's cache directory.
    o.indexDir = config::CacheDir();
    const char* v = std::getenv("VUP_SCAN_ISA");
    if (v == nullptr || *v == '\0') return o;
    const std::string name(v);
    std::optional<database::ScanISA> isa;
    if (name == "portable") isa = database::ScanISA::kPortable;
    if (name == "sse2") isa = database::ScanISA::kSSE2;
    if (name == "avx2") isa = database::ScanISA::kAVX2;
    if (name == "avx512") isa = database::ScanISA::kAVX512;
    if (!isa) {
      fatal("VUP_SCAN_ISA: unknown instruction set " + text::Quote(name) +
            " (portable, sse2, avx2, avx512)\n");
    }
    if (!database::Supported(*isa)) fatal("VUP_SCAN_ISA: this CPU has no " + name + "\n");
    o.scan.isa = *isa;
    return o;
  }();
  return options;
}

database::LoadOptions ForID(const std::string& id) {
  database::LoadOptions o = StoreOptions();
  o.only = id;
  return o;
}

std::unique_ptr<database::Database> LoadStore(const config::Config& cfg,
                                              const database::LoadOptions& options) {
  auto db = database::Database::Load(cfg.DBPath(), options);
  if (!db) fatal("Error loading database: " + text::ShowError(db.error()) + "\n");
  return std::move(*db);
}

namespace {

// What a command says of records told to the other machines.
void report(const Result<sync::Outbox::Told>& told, const Error& why, const char* what) {
  if (!told) {
    fatal(std::string("Error telling the other devices of the ") + what + ": " +
          text::ShowError(told.error()) + " (not kept for later either)\n");
  }
  if (*told == sync::Outbox::Told::kKept) {
    sayErr(std::string("The ") + what +
           " reaches the other devices once the sync folder can be written: " + text::ShowError(why) + "\n");
  }
}

}  // namespace

void Session::Deleted(const std::vector<database::Entry>& entries, bool cleared) const {
  if (!sync || entries.empty()) return;
  Error why("");
  report(sync->Deleted(entries, cleared, &why), why, "deletion");
}

void Session::Pinned(const std::vector<database::Entry>& entries, bool pinned) const {
  if (!sync || entries.empty()) return;
  Error why("");
  report(sync->Pinned(entries, pinned, &why), why, pinned ? "pin" : "unpin");
}

std::function<void(const database::Entry&)> Session::OnDeleted() const {
  if (!sync) return {};
  // The list owns the terminal meanwhile: an error is not drawn over it.
  return [this](const database::Entry& e) { (void)sync->Deleted({e}, false); };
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
