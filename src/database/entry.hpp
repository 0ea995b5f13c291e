// Entry: one history record, and the shared references the store hands out.
#pragma once

#include <memory>
#include <string>

#include "text/time.hpp"

namespace vup::database {

struct Entry {
  std::string ID;         // 4 lower-case hexadecimal digits
  std::string Value;      // the clipboard text, any bytes, never cut
  text::Time DateTime;    // local capture time with its zone offset
  bool Pinned = false;    // kept by the user's choice ("pinned":true)
  std::string Sync = {};  // empty, or 32 lower-case hexadecimal digits ("sync")
};

// Entries are shared: a record removed by Delete stays valid for whoever still
// holds it. Every holder sees the very record of the store.
using EntryRef = std::shared_ptr<Entry>;

}  // namespace vup::database
