// Placeholder until the backends land: refuses instead of pretending.
#include "clipboard/clipboard.hpp"

namespace vup::clipboard {

DisplayServer Detect() { return DisplayServerUnknown; }

Result<std::unique_ptr<Clipboard>> New() { return Fail("clipboard access is not available in this build"); }

}  // namespace vup::clipboard
