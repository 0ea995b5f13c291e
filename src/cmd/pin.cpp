// `vup --pin ID...` and `vup --unpin ID...`: entries that no limit, age or
// clear removes, listed first.
#include <cstdlib>

#include "cmd/root.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {

void pinEntries(const Session& session, const std::vector<std::string>& args, bool pin) {
  bool bad = false;
  const std::vector<std::string> ids = expandIDs(args, bad);
  auto db = session.LoadStore();
  auto found = db->SetPinned(ids, pin);
  if (!found)
    fatal(std::string(pin ? "Error pinning" : "Error unpinning") + ": " + text::ShowError(found.error()) +
          "\n");
  std::string out, err;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string id = text::ShowControls(ids[i]);
    if ((*found)[i]) {
      out += (pin ? "Pinned entry: " : "Unpinned entry: ") + id + "\n";
    } else {
      err += "Entry not found: " + id + "\n";
      bad = true;
    }
  }
  if (!out.empty()) sayOut(out);
  if (!err.empty()) sayErr(err);
  if (session.sync) {
    // One history, one set of pins: the other machines pin it too.
    std::vector<database::Entry> synced;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!(*found)[i]) continue;
      if (auto e = db->Get(ids[i]); e && !(*e)->Sync.empty()) synced.push_back(**e);
    }
    session.Pinned(synced, pin);
  }
  if (bad) std::exit(1);
}

}  // namespace vup::cmd
