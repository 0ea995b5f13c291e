// The interactive browser's entry point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
// empty) hears of each entry "d" deleted from the store; `undo` is how "u"
// puts a deletion back.
Result<database::EntryRef> Run(std::vector<database::EntryRef> entries, database::Database* db,
                               std::string title, int64_t limit = 0, OnDeleted onDeleted = {},
                               Undo undo = {});

// Run as a picker (Model::picker: typing filters, no key deletes): the list
// is drawn on the controlling terminal ("/dev/tty"), whatever standard input
// and output are, on the rows below the cursor's (a shell's prompt and the
// line being edited stay in view), and every line of it is erased when it
// ends, the cursor back where it was. Returns the entry picked, or nullptr.
// Without a terminal to draw on it fails with "could not open a new TTY: ..."
// and the system error code of opening "/dev/tty" (ENXIO: no controlling
// terminal). No key of a picker deletes: `onDeleted` is never called.
Result<database::EntryRef> Pick(std::vector<database::EntryRef> entries, database::Database* db,
                                std::string title, int64_t limit = 0, OnDeleted onDeleted = {});

// What the list shows once read: the entries (newest first; may be none),
// the store they came from and the title that counts them.
struct Listing {
  std::vector<database::EntryRef> entries;
  std::unique_ptr<database::Database> db;
  std::string title;
};

// The list before its entries are read, as RunLoading runs it: the frame
// holds `title` alone until the first tick or key, which reads them (`load`,
// once; the window's size is kept for the list); the list answers from then
// on. No entries: the loop ends and `empty` is set.
struct LoadingList {
  std::function<Listing()> load;
  std::string title;
  int64_t limit = 0;
  OnDeleted onDeleted;
  Undo undo;
  std::optional<term::ColorProfile> profile;
  std::unique_ptr<database::Database> db;
  std::optional<Model> list;
  std::optional<term::WindowSizeMsg> size;
  bool empty = false;

  term::Cmd Init() const;
  std::pair<LoadingList, term::Cmd> Update(const term::Msg& msg) &&;
  std::string View() const;
};

// Run for a list still to be read: the frame is drawn at once with `title`
// (which counts nothing yet), then `load` runs and the list takes the
// frame's place. When `load` gives no entries the loop ends at once without
// a pick and `*empty` is set. The store `load` gave is let go before the
// call returns.
Result<database::EntryRef> RunLoading(std::function<Listing()> load, std::string title, int64_t limit,
                                      OnDeleted onDeleted, Undo undo, bool* empty);

}  // namespace vup::tui
