// `vup -p ID`: one entry's value on standard output, byte for byte, for
// pipelines and pickers; `vup -p -` for the IDs a picker hands back; and the
// listings made for programs (`vup -l --format tsv|json`).
#include <unistd.h>

#include "cmd/root.hpp"
#include "database/codec.hpp"
#include "os/output.hpp"
#include "text/preview.hpp"
#include "text/text.hpp"

namespace vup::cmd {

std::string printFlag;

namespace {

// With -0 a text is followed by a NUL byte, so a NUL inside one would split
// it in two for the reader: such a text is reported instead of printed.
bool printableWithNull(const database::Entry& e) {
  if (e.Value.find('\0') == std::string::npos) return true;
  sayErr("Entry " + text::ShowControls(e.ID) + " holds a NUL byte, so -0 cannot end it with one\n");
  return false;
}

}  // namespace

void printEntry(const std::string& id) {
  auto db = loadDatabase(ForID(id));
  auto entry = db->Get(id);
  if (!entry) fatal("Entry not found: " + text::ShowControls(id) + "\n");
  if (nullFlag && !printableWithNull(**entry)) ::_exit(1);
  // The value exactly as stored: no line feed is added, none is taken away.
  sayOut(nullFlag ? (*entry)->Value + std::string(1, '\0') : (*entry)->Value);
}

void printEntriesFromInput() {
  bool bad = false;
  const auto ids = expandIDs({"-"}, bad);
  auto db = loadDatabase();
  bool first = true;
  for (const auto& id : ids) {
    auto entry = db->Get(id);
    if (!entry) {
      sayErr("Entry not found: " + text::ShowControls(id) + "\n");
      bad = true;
      continue;
    }
    if (nullFlag) {
      // Each text ends with a NUL byte, the last one too, as find -print0
      // writes them: `xargs -0` and `read -d ''` take every one.
      if (!printableWithNull(**entry)) {
        bad = true;
        continue;
      }
      sayOut((*entry)->Value + std::string(1, '\0'));
      continue;
    }
    if (!first) sayOut("\n");
    sayOut((*entry)->Value);
    first = false;
  }
  if (bad) ::_exit(1);
}

void appendFormatted(std::string& out, const database::Entry& e) {
  if (formatFlag == "json") {
    // The stored entry itself: exact value and time, ready for jq.
    database::AppendLine(out, e);
  } else {
    out += text::ShowID(e.ID) + "\t" + text::PlainPreview(e.Value) + "\n";
  }
}

void printFormatted(const std::vector<database::EntryRef>& entries) {
  std::string out;
  for (const auto& e : entries) {
    appendFormatted(out, *e);
    if (out.size() >= (1 << 16)) {
      sayOut(out);
      out.clear();
    }
  }
  if (!out.empty()) sayOut(out);
}

}  // namespace vup::cmd
