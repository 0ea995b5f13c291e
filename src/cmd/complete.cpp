// The hidden `__complete` command that the shell completion scripts call, so
// that they know the history without reading its file themselves:
//
//   vup __complete ids [PREFIX]    "ID<tab>preview" per entry, newest first
//   vup __complete help [WORD...]  "name<tab>short text" per subcommand of
//                                  the command that the words name
//
// A preview here is the plain listing's (text::PlainPreview): one line
// without control characters, which shells show as it is, and the same text
// `vup -l` shows for the entry.
#include <string>
#include <string_view>

#include "cmd/root.hpp"
#include "os/output.hpp"
#include "text/preview.hpp"

namespace vup::cmd {
namespace {

// IDs the scripts may offer: anything else could be read by a shell as
// more than one word, or as syntax, and one that begins with "-" would be
// passed on as a flag (a hand-edited "--clear" or "-rf").
bool safeID(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void completeAction(Command&, const std::vector<std::string>& args) {
  if (args.empty()) return;
  std::string out;
  if (args[0] == "ids") {
    const std::string prefix = args.size() > 1 ? args[1] : "";
    auto db = loadDatabase();
    for (const auto& e : db->List(0)) {
      if (!safeID(e->ID) || !e->ID.starts_with(prefix)) continue;
      out += e->ID + "\t" + text::PlainPreview(e->Value) + "\n";
    }
  } else if (args[0] == "help") {
    const Command* c = &rootCmd;
    for (size_t i = 1; i < args.size() && c != nullptr; ++i) c = c->FindSub(args[i]);
    if (c == nullptr) return;
    for (const Command* s : c->Commands()) {
      if (!s->Hidden) out += s->Name() + "\t" + s->Short + "\n";
    }
  }
  sayOut(out);
}

}  // namespace

void AddCompleteCommand(Command& root) {
  static Command completeCmd("__complete", "Candidates for the shell completion scripts", "", completeAction);
  completeCmd.Hidden = true;
  root.AddCommand(&completeCmd);
}

}  // namespace vup::cmd
