// `vup --pin ID...` and `vup --unpin ID...`: entries that no limit, age or
// clear removes, listed first.
#include <cstdlib>

#include "cmd/root.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {

void pinEntries(const std::vector<std::string>& args, bool pin) {
  bool bad = false;
  const std::vector<std::string> ids = expandIDs(args, bad);
  auto db = loadDatabase(OneShot());
  auto found = db->SetPinned(ids, pin);
  if (!found)
    fatal(std::string(pin ? "Error pinning" : "Error unpinning") + ": " + found.error().Text() + "\n");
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
  if (bad) std::exit(1);
}

}  // namespace vup::cmd
