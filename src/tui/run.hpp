// The interactive browser's entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/database.hpp"
#include "tui/model.hpp"

namespace vup::tui {

// Opens the inline list over `entries` (non-empty, newest first) in the
// terminal and blocks until the user leaves. Returns the entry picked with
// Enter, or nullptr when the user left without picking. `db` (may be null:
// then "d" does nothing) must outlive the call; deletions go through it.
// `limit` bounds the rows of the "/" filter (0: none). `onDeleted` (may be
// empty) hears of each entry "d" deleted from the store.
Result<database::EntryRef> Run(std::vector<database::EntryRef> entries, database::Database* db,
                               std::string title, int64_t limit = 0, OnDeleted onDeleted = {});

// Run as a picker: the list is drawn on the controlling terminal
// ("/dev/tty"), whatever standard input and output are, and every line of it
// is erased when it ends. Returns the entry picked, or nullptr.
Result<database::EntryRef> Pick(std::vector<database::EntryRef> entries, database::Database* db,
                                std::string title, int64_t limit = 0, OnDeleted onDeleted = {});

}  // namespace vup::tui
