// `vup -p ID`: one entry's value on standard output, byte for byte, for
// pipelines and pickers; `vup -p -` for the IDs a picker hands back; and the
// listings made for programs (`vup -l --format tsv|json`).
#include <unistd.h>

#include "cmd/root.hpp"
#include "database/codec.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {

std::string printFlag;

void printEntry(const std::string& id) {
  auto db = loadDatabase(ForID(id));
  auto entry = db->Get(id);
  if (!entry) fatal("Entry not found: " + text::ShowControls(id) + "\n");
  // The value exactly as stored: no line feed is added, none is taken away.
  sayOut((*entry)->Value);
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
    out += cleanForDisplay(e.ID) + "\t" + cleanForDisplay(text::PreviewHead(e.Value, 60)) + "\n";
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
