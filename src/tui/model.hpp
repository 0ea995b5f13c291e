// The browser's state and its reaction to keys and to the terminal's size.
//
// Model is a plain value driven by the terminal UI loop: Update returns the
// next model and whether to end; View (view.cpp) draws it. The entries are
// shared references to records of the Database, which stays the caller's and
// must outlive the model while it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "search/live.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"

namespace vup::tui {

// Told of each entry the list deleted from the store (a synced history
// tells the other machines).
using OnDeleted = std::function<void(const database::Entry&)>;

// How "u" puts a deletion back: by the store's dedupe rule and, for a
// synced history, under the sync identity `identity` gives for the entry as
// it was deleted (empty or "": none), `onRestored` told of each entry put
// back (its error is shown below the list). Each may be empty.
struct Undo {
  bool dedupeAll = false;
  std::function<std::string(const database::Entry& deleted)> identity;
  std::function<Status(const database::Entry& restored)> onRestored;
};

struct Model {
  std::vector<database::EntryRef> entries;  // the rows, top to bottom
  database::Database* db = nullptr;         // deletions go here; null: "d" does nothing
  OnDeleted onDeleted;                      // hears of each one; may be empty
  int64_t cursor = 0;                       // index of the highlighted row
  database::EntryRef selected;              // picked with Enter; null until then
  std::string title;                        // first line of the view
  bool quitting = false;                    // left with q, Escape or Ctrl+C
  int64_t width = 0;                        // terminal columns, 0 until reported
  int64_t height = 0;                       // terminal rows, 0 until reported
  // The "/" filter line (filter.hpp).
  int64_t limit = 0;                     // most rows a filter shows; 0 or less: all
  bool filtering = false;                // the filter line is open
  std::string filter;                    // its text
  bool filtered = false;                 // entries are a filter's result...
  std::vector<database::EntryRef> full;  // ...of this list,
  std::string fullTitle;                 // ...titled so
  bool preview = false;                  // "p": the highlighted entry's text below the list
  bool keys = false;                     // "?": every key below the list
  // --pick: a picker in the manner of fzf. Printable keys go to the filter
  // from the first key; the arrows, Ctrl+J/Ctrl+K and Ctrl+N/Ctrl+P move;
  // Enter picks; Escape and Ctrl+C leave. No key deletes.
  bool picker = false;
  // "d" on a pinned row asks first: the entry it asks about.
  database::EntryRef confirming;
  // The deletions made while the list is open, the latest last, for "u":
  // each entry as it was, and its place in the list then.
  struct Deleted {
    database::Entry entry;
    size_t index = 0;
  };
  std::vector<Deleted> deleted;
  Undo undo;
  std::string notice;  // one line below the list (an undo that failed)
  // The colours the view is drawn with; unset: standard output's.
  std::optional<term::ColorProfile> profile;
  search::LiveSearch search;            // the filter's search over db
  size_t found = 0;                     // its matches, all of them (the rows show at most limit)
  size_t sliceBytes = size_t{1} << 20;  // text one slice of it reads at most

  // The browser asks for one tick once its first frame is drawn: then it
  // makes the search's tables, so that the filter's first key does not
  // wait for them.
  term::Cmd Init() const { return term::Cmd::Work; }

  // Keys: "q", "esc", "ctrl+c" quit; "enter" picks the row under the cursor
  // and quits; "up"/"k", "down"/"j", "home"/"g", "end"/"G" move (never
  // wrapping); "d" deletes the entry the row under the cursor shows (its ID
  // with its value and time: Database::DeleteExact), drops the row also when
  // that entry is no longer stored, and retitles the list; on a pinned row
  // it asks first ("y" deletes, any other key keeps it; Ctrl+C still
  // quits). "u" puts back the latest deletion made while the list is open
  // (Database::Restore: text, time, pin, the ID when it is free; with
  // syncDir set, on the other devices too), one per press. Every other name
  // does nothing. Enter picks the row's own record, never a re-read by ID.
  // "p" shows the highlighted entry's whole text below the list, as far as
  // the height allows, and hides it again; "?" shows every key the same way
  // (Escape hides it). In a picker (`picker`) the keys are the picker's.
  // A window-size message records the size. While the filter's search is
  // under way Update returns Cmd::Work, and each TickMsg does a slice of it.
  std::pair<Model, term::Cmd> Update(const term::Msg& msg) const&;
  std::pair<Model, term::Cmd> Update(const term::Msg& msg) &&;

  // The screen text, for standard output's colour profile or a given one.
  std::string View() const;
  std::string View(term::ColorProfile profile) const;

  bool Quitting() const { return quitting; }
  database::EntryRef Selected() const { return selected; }
};

// The initial state: cursor 0, nothing selected, size unknown.
// `limit` bounds the rows of a filter (0: none).
Model New(std::vector<database::EntryRef> entries, database::Database* db, std::string title,
          int64_t limit = 0);

}  // namespace vup::tui
