// Search: the history entries whose text contains a query, ignoring case,
// newest first. Case is folded with the Unicode simple lower-case mapping;
// in text that is not valid UTF-8 each stray byte reads as U+FFFD. Results
// are the store's own records, never copies; the store is never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "search/stored.hpp"

namespace vup::search {

// One query made ready to test texts by the search's rule: the lower-cased
// text contains the lower-cased query. The stored-bytes path (stored.hpp)
// decides first where it can; the text is decoded and lower-cased only when
// it cannot. An empty query matches every text. Not for use by two threads
// at once (it keeps a buffer).
class Matcher {
 public:
  explicit Matcher(std::string_view query);
  // With the vector loops of `isa` (every choice gives the same answers).
  Matcher(std::string_view query, database::ScanISA isa);

  // The query lower-cased.
  const std::string& Needle() const { return needle_; }
  // `text` as Database::VisitTextNewestFirst hands it: the value itself, or
  // the inside of its JSON string when `json`.
  bool Text(std::string_view text, bool json);
  // The same, knowing that the scan of NextStop (JSON text) or NextAnchor
  // (text with only the escapes the encoder writes) stops nowhere in `text`
  // before `start`.
  bool TextFrom(std::string_view text, bool json, size_t start);
  // A value, decoded.
  bool Value(std::string_view value) { return Text(value, false); }

  // Whether the stored-bytes path serves this query (see stored.hpp), and
  // its scan for the anchor bytes.
  bool Stored() const { return stored_.Usable(); }
  size_t NextStop(const char* t, size_t from, size_t n) const { return stored_.NextStop(t, from, n); }
  size_t NextAnchor(const char* t, size_t from, size_t n) const { return stored_.NextAnchor(t, from, n); }

 private:
  std::string needle_;
  StoredMatcher stored_;
  std::string buf_;
};

struct Options {
  int64_t MaxResults = 0;  // 0 or less: no limit
};

struct Result {
  database::EntryRef Entry;  // the record held by the store
};

class Searcher {
 public:
  // `db` must outlive the searcher.
  explicit Searcher(const database::Database* db) : db(db) {}

  // The entries whose lower-cased value contains the lower-cased query, in
  // the store's newest-first order, stopping after opts.MaxResults hits.
  std::vector<Result> Search(std::string_view query, Options opts) const;

 private:
  const database::Database* db;
};

Searcher NewSearcher(const database::Database* db);

// A store and what a search found in it.
struct Loaded {
  std::unique_ptr<database::Database> db;
  std::vector<Result> results;
};

// Loads the history at `path` (database::Database::Load with `load`) and
// searches it as Searcher::Search does, in the same reading of the file: the
// search runs as the store's scan judges each line, and only the lines that
// hold the query are read again.
::vup::Result<Loaded> LoadAndSearch(const std::string& path, std::string_view query, Options opts,
                                    const database::LoadOptions& load = {});

// Makes the tables the first query would make (case mappings, about a
// millisecond's work), for a caller that has time before its first query;
// once they exist, a few microseconds.
void Prepare();

// `s` lower-cased as Search compares it. LowerInto writes into `buf` (grown
// as needed, never shrunk, so one buffer serves many calls) and returns a
// view of the result in it.
std::string_view LowerInto(std::string_view s, std::string& buf);
std::string Lower(std::string_view s);
// The simple lower-case mapping of one code point.
uint32_t LowerRune(uint32_t cp);
// The lower-cased form of the text that `raw`, the inside of a JSON string,
// decodes to (escapes resolved as database::DecodeString does), in one pass.
std::string_view LowerJSONInto(std::string_view raw, std::string& buf);

}  // namespace vup::search
