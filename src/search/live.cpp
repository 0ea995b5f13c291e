#include "search/live.hpp"

#include <algorithm>

#include "database/codec.hpp"

namespace vup::search {

void LiveSearch::SetQuery(std::string query) {
  Matcher next(query);
  const bool narrows = !query_.empty() && next.Needle().find(matcher_.Needle()) != std::string::npos;
  if (narrows) {
    // Every match of the longer query is among the shorter one's matches
    // and the lines it has not tested yet, which follow them in the file;
    // the pass goes on from where it stands.
    matches_.insert(matches_.end(), recheck_.begin() + static_cast<std::ptrdiff_t>(recheckAt_),
                    recheck_.end());
    recheck_ = std::move(matches_);
    recheckAt_ = 0;
    matches_.clear();
  } else {
    matches_.clear();
    recheck_.clear();
    recheckAt_ = 0;
    pass_ = FilePass(db_ != nullptr && !query.empty() ? &db_->Current() : nullptr);
  }
  query_ = std::move(query);
  matcher_ = std::move(next);
}

void LiveSearch::Reset() {
  std::string q = std::move(query_);
  query_.clear();
  SetQuery(std::move(q));
}

bool LiveSearch::Step(size_t budget) {
  size_t spent = 0;
  if (recheckAt_ < recheck_.size()) {
    // The previous matches, read through one window of the file.
    const database::Snapshot& s = db_->Current();
    database::Snapshot::Reader reader(s);
    database::ScannedLine sc;
    while (recheckAt_ < recheck_.size() && spent < budget) {
      const uint32_t i = recheck_[recheckAt_++];
      std::string_view line = reader.Line(i);
      spent += line.size() + 64;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!database::ScanLine(line, sc, s.Options().scan)) continue;
      if (matcher_.Text(sc.value, sc.valueEscaped)) matches_.push_back(i);
    }
    if (recheckAt_ == recheck_.size()) {
      recheck_.clear();
      recheckAt_ = 0;
    }
  }
  if (recheck_.empty() && !pass_.Done() && spent < budget) pass_.Run(matcher_, budget - spent, matches_);
  return Done();
}

std::vector<database::EntryRef> LiveSearch::Newest(int64_t limit) const {
  std::vector<database::EntryRef> out;
  if (db_ == nullptr) return out;
  for (const uint32_t i : NewestOf(db_->Current(), matches_, limit)) {
    if (auto e = db_->EntryAt(i)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vup::search
