// The hidden `__complete` command that the shell completion scripts call, so
// that they know the history without reading its file themselves:
//
//   vup __complete ids [PREFIX]    "ID<tab>preview" per entry, newest first
//   vup __complete help [WORD...]  "name<tab>short text" per subcommand of
//                                  the command that the words name
//
// A preview here is one line of at most 50 bytes that holds no control
// character: shells show it as it is.
#include <string>
#include <string_view>

#include "cmd/root.hpp"
#include "os/output.hpp"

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

// Length of the UTF-8 sequence that starts at s[i], or 0 when none does.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string completionPreview(std::string_view value) {
  constexpr size_t kMax = 50;
  std::string out;
  bool space = true;  // drops leading blanks and runs of them
  size_t i = 0;
  for (; i < value.size() && out.size() < kMax;) {
    const size_t n = sequenceLength(value, i);
    const auto b = static_cast<unsigned char>(value[i]);
    // C0 and C1 controls and DEL become blanks; a byte that starts no
    // character becomes '?'.
    const bool blank = n == 1 ? (b < 0x20 || b == 0x7f || b == ' ')
                              : n == 2 && b == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0;
    if (blank) {
      if (!space) out += ' ';
      space = true;
      i += n == 0 ? 1 : n;
      continue;
    }
    if (n == 0) {
      out += '?';
      ++i;
    } else {
      if (out.size() + n > kMax) break;
      out.append(value.substr(i, n));
      i += n;
    }
    space = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (i < value.size()) {
    while (out.size() > kMax - 3) {
      // Back off whole characters to make room for the ellipsis.
      size_t cut = out.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
    }
    out += "...";
  }
  return out;
}

namespace {

void completeAction(Command&, const std::vector<std::string>& args) {
  if (args.empty()) return;
  std::string out;
  if (args[0] == "ids") {
    const std::string prefix = args.size() > 1 ? args[1] : "";
    auto db = loadDatabase();
    for (const auto& e : db->List(0)) {
      if (!safeID(e->ID) || !e->ID.starts_with(prefix)) continue;
      out += e->ID + "\t" + completionPreview(e->Value) + "\n";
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
