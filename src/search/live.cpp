#include "search/live.hpp"

#include <algorithm>

namespace vup::search {

void LiveSearch::SetQuery(std::string query) {
  Matcher next(query);
  const bool narrows = !query_.empty() && next.Needle().find(matcher_.Needle()) != std::string::npos;
  if (narrows) {
    // Every match of the longer query is among the shorter one's matches
    // and the slots it has not tested yet, which follow them in order.
    matches_.insert(matches_.end(), recheck_.begin() + static_cast<std::ptrdiff_t>(recheckAt_),
                    recheck_.end());
    recheck_ = std::move(matches_);
    recheckAt_ = 0;
    matches_.clear();
  } else {
    matches_.clear();
    recheck_.clear();
    recheckAt_ = 0;
    scanned_ = query.empty();
  }
  query_ = std::move(query);
  matcher_ = std::move(next);
  if (query_.empty()) {
    recheck_.clear();
    scanned_ = true;
  }
}

void LiveSearch::Reset() {
  std::string q = std::move(query_);
  query_.clear();
  SetQuery(std::move(q));
}

bool LiveSearch::Step(size_t budget) {
  if (db_ == nullptr) {
    recheck_.clear();
    recheckAt_ = 0;
    scanned_ = true;
    return true;
  }
  size_t spent = 0;
  while (recheckAt_ < recheck_.size() && spent < budget) {
    const uint32_t slot = recheck_[recheckAt_++];
    database::EntryRef e = db_->EntryAt(slot);
    if (!e) continue;
    spent += e->Value.size() + 64;
    if (matcher_.Value(e->Value)) matches_.push_back(slot);
  }
  if (recheckAt_ == recheck_.size()) {
    recheck_.clear();
    recheckAt_ = 0;
  }
  if (!scanned_ && spent < budget) {
    db_->VisitTextNewestFirst([&](std::string_view text, bool json, size_t slot) {
      if (matcher_.Text(text, json) && db_->EntryAt(slot)) matches_.push_back(static_cast<uint32_t>(slot));
      return true;
    });
    scanned_ = true;
  }
  return Done();
}

std::vector<database::EntryRef> LiveSearch::Newest(int64_t limit) const {
  // matches_ is in the store's newest-first order.
  const size_t n = limit > 0 ? std::min(matches_.size(), static_cast<size_t>(limit)) : matches_.size();
  std::vector<database::EntryRef> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (auto e = db_->EntryAt(matches_[i])) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vup::search
