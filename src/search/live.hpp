// LiveSearch: the search behind the list's filter, answered a slice at a
// time so that the list can read keys between slices, and narrowed as the
// query grows.
//
// A query whose lower-cased form holds the previous query's (a key typed at
// the end, a paste) can match only entries the previous query matched, so
// only those are tested again, together with whatever the previous search
// had not reached yet; any other query (a key erased, a new text), or a
// history that changed meanwhile (Reset), searches the whole history again.
// What is kept between queries is one number per match (its line in the
// snapshot), never the values. Newest orders the matches by instant and
// reads only the entries it returns.
// The answer is the one search::Searcher gives: the same rule, all matches
// counted, the newest shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "search/scan.hpp"
#include "search/search.hpp"

namespace vup::search {

class LiveSearch {
 public:
  LiveSearch() = default;
  // `db` must outlive the search and stay unchanged between Reset calls.
  explicit LiveSearch(const database::Database* db) : db_(db) {}

  // Starts answering `query` (narrowing when it can, see above). An empty
  // query matches every entry and needs no work.
  void SetQuery(std::string query);
  // The history changed: the current query is searched again from the start.
  void Reset();

  // Works on the answer for about `budget` bytes of text; true once it is
  // complete.
  bool Step(size_t budget);
  bool Done() const { return recheckAt_ == recheck_.size() && pass_.Done(); }

  const std::string& Query() const { return query_; }
  // Matches found so far: all of them once Done.
  size_t Count() const { return matches_.size(); }
  // The newest `limit` matches found so far (all when `limit` <= 0), newest
  // first.
  std::vector<database::EntryRef> Newest(int64_t limit) const;

 private:
  const database::Database* db_ = nullptr;
  std::string query_;
  Matcher matcher_{""};
  // Lines of the snapshot, in file order: those that match query_, and
  // those that matched a shorter query, to test again from recheckAt_ on.
  std::vector<uint32_t> matches_;
  std::vector<uint32_t> recheck_;
  size_t recheckAt_ = 0;
  FilePass pass_;  // the rest of the file, for query_
};

}  // namespace vup::search
