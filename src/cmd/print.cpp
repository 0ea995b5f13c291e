// `vup -p ID`: one entry's value on standard output, byte for byte, for
// pipelines and pickers.
#include "cmd/root.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {

std::string printFlag;

void printEntry(const std::string& id) {
  auto db = loadDatabase();
  auto entry = db->Get(id);
  if (!entry) fatal("Entry not found: " + text::ShowControls(id) + "\n");
  // The value exactly as stored: no line feed is added, none is taken away.
  sayOut((*entry)->Value);
}

}  // namespace vup::cmd
