// A whole history file through Database::Load, with its line reader.
//
// The input is the file, except that a byte 0x01 stands for a long run of
// one character, so that short inputs reach the reader's 64 KiB start size
// and its 1 MiB limit. The length of the run and its character come from the
// first byte.
//
// Invariants:
//  - Load succeeds; a line (line feed excluded) of 1 MiB or more is no
//    entry, and a save keeps it as it was;
//  - the store is the one a reading of every line whole gives (the short
//    ways off), and a save of a freshly loaded store writes the same file;
//  - after a successful Load, Save either fails and leaves the file as it
//    was, or writes a file that loads to the same entries (invalid UTF-8 as
//    U+FFFD), and saving that again changes nothing.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "fuzz_support.hpp"

namespace {

using vup::database::Database;
using vup::database::EntryRef;
namespace fz = vup::fuzz;

constexpr size_t kLimit = size_t{1} << 20;

struct Snap {
  std::string value;
  int64_t unix;
  int32_t nsec;
  int32_t offset;
  bool pinned;
  std::string sync;
  bool operator==(const Snap&) const = default;
};

std::map<std::string, Snap> snapshot(const Database& db) {
  std::map<std::string, Snap> out;
  for (const EntryRef& e : db.List(0))
    out[e->ID] = Snap{e->Value, e->DateTime.unix, e->DateTime.nsec, e->DateTime.offset, e->Pinned, e->Sync};
  return out;
}

// The lines of 1 MiB or more (line feed excluded).
std::vector<std::string_view> tooLongLines(std::string_view file) {
  std::vector<std::string_view> out;
  while (!file.empty()) {
    size_t nl = file.find('\n');
    size_t len = nl == std::string_view::npos ? file.size() : nl;
    if (len >= kLimit) out.push_back(file.substr(0, len));
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return out;
}

std::string expand(const uint8_t* data, size_t size) {
  static const size_t kRuns[] = {16, 65535, 65536, 131072, kLimit - 40, kLimit - 1, kLimit};
  static const char kFill[] = {'a', '<', '\\', '\xe9', ' ', '\x7f', '"', '\r'};
  const size_t run = kRuns[(data[0] & 0x0f) % 7];
  const char fill = kFill[(data[0] >> 4) % 8];
  std::string file;
  bool expanded = false;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0x01 && !expanded) {  // one run per file keeps runs fast
      file.append(run, fill);
      expanded = true;
    } else {
      file.push_back(static_cast<char>(data[i]));
    }
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string file = expand(data, size);
  const std::string path = fz::ScratchDir() + "/history";
  fz::WriteWhole(path, file);

  auto db = Database::Load(path);
  FUZZ_CHECK(db.has_value(), file);  // over-long lines are skipped, not fatal

  // The streamed scan gives the entries of a reading of every line whole
  // by the general reader (the short ways off), and the same saved file.
  const vup::database::LoadOptions wholeReading{.scan = {.shortWay = false}};
  auto whole = Database::Load(path, wholeReading);
  FUZZ_CHECK(whole.has_value(), file);
  FUZZ_CHECK(snapshot(**whole) == snapshot(**db), file);
  FUZZ_CHECK((*whole)->Count() == (*db)->Count(), file);
  {
    // A fresh store saved at once, before anything has read its values.
    auto fresh = Database::Load(path);
    FUZZ_CHECK(fresh.has_value(), file);
    if ((*fresh)->Save()) {
      const std::string lazy = fz::ReadWhole(path);
      fz::WriteWhole(path, file);
      // (The save reads the file again, which it finds changed: whole too.)
      const bool wholeSaved = (*whole)->Save().has_value();
      FUZZ_CHECK(wholeSaved, file);
      FUZZ_CHECK(fz::ReadWhole(path) == lazy, file);
    }
    fz::WriteWhole(path, file);
  }

  std::map<std::string, Snap> want;
  bool idsClash = false;
  for (auto& [id, s] : snapshot(**db)) {
    Snap clean = s;
    clean.value = fz::Sanitized(s.value);
    idsClash |= !want.emplace(fz::Sanitized(id), clean).second;
  }
  FUZZ_CHECK((*db)->Count() == (*db)->List(0).size(), file);

  auto saved = (*db)->Save();
  if (!saved) {
    FUZZ_CHECK(fz::ReadWhole(path) == file, file);  // a failed save loses nothing
    return 0;
  }
  const std::string written = fz::ReadWhole(path);
  for (std::string_view line : tooLongLines(file)) {
    FUZZ_CHECK(written.find(std::string(line) + "\n") != std::string::npos, written);  // kept as they were
  }
  auto again = Database::Load(path);
  FUZZ_CHECK(again.has_value(), written);  // a save never writes what cannot be read
  if (!idsClash) FUZZ_CHECK(snapshot(**again) == want, written);

  auto resaved = (*again)->Save();
  FUZZ_CHECK(resaved.has_value(), written);
  auto third = Database::Load(path);
  FUZZ_CHECK(third && snapshot(**third) == snapshot(**again), written);
  return 0;
}
