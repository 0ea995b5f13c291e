// Search: the history entries whose text contains a query, ignoring case,
// newest first. Case is folded with the Unicode simple lower-case mapping;
// in text that is not valid UTF-8 each stray byte reads as U+FFFD. Results
// are the store's own records, never copies; the store is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"

namespace vup::search {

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
