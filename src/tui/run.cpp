// Placeholder until the browser lands: refuses instead of pretending.
#include "tui/run.hpp"

namespace vup::tui {

Result<database::EntryRef> Run(std::vector<database::EntryRef>, database::Database*, std::string) {
  return Fail("the interactive list is not available in this build");
}

}  // namespace vup::tui
