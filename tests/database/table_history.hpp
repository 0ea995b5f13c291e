// A history held in a table, for the policy alone: no history file. Line i
// holds rows[i]. Rows may be pinned, and may be lines that prove to be no
// entry once read (as a line read from its ends can).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/policy.hpp"

namespace vup::database {

class TableHistory : public History {
 public:
  struct Row {
    std::string id;
    int64_t unix;
    bool pinned = false;
    std::string value = "";  // empty: "text " and the ID
    bool entry = true;       // false: a line that proves to be no entry when read
    std::string sync = "";   // the sync identity
  };
  explicit TableHistory(std::vector<Row> rows) : rows_(std::move(rows)) {
    for (auto& r : rows_) {
      if (r.value.empty()) r.value = "text " + r.id;
    }
  }
  size_t Count() const override { return rows_.size(); }
  // As the listing orders them: pinned first, each kind newest first (the
  // earlier row first among equal times).
  std::vector<uint32_t> NewestFirst() const override {
    std::vector<uint32_t> order = all();
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (rows_[a].pinned != rows_[b].pinned) return rows_[a].pinned;
      return rows_[a].unix > rows_[b].unix;
    });
    return order;
  }
  // The newest entry by time, pinned or not (the earlier row among equal times).
  Result<std::optional<uint32_t>> Newest() const override {
    std::optional<uint32_t> best;
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].entry && (!best || rows_[i].unix > rows_[*best].unix)) best = i;
    }
    return best;
  }
  Result<std::optional<Entry>> NewestEntry() const override {
    auto n = Newest();
    if (!n || !*n) return std::optional<Entry>();
    return EntryAt(**n);
  }
  std::optional<uint32_t> Find(std::string_view id) const override {
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == id) return i;
    }
    return std::nullopt;
  }
  bool HexTaken(uint16_t key) const override { return Find(HexID(key)).has_value(); }
  size_t HexInUse() const override {
    size_t n = 0;
    for (const Row& r : rows_) n += HexKey(r.id) >= 0;
    return n;
  }
  std::string IDOf(uint32_t line) const override { return rows_[line].id; }
  text::Time TimeOf(uint32_t line) const override { return text::Time{rows_[line].unix, 0, 0}; }
  bool PinnedOf(uint32_t line) const override { return rows_[line].pinned; }
  Result<std::optional<Entry>> EntryAt(uint32_t line) const override {
    const Row& r = rows_[line];
    if (!r.entry) return std::optional<Entry>();
    return std::optional<Entry>(Entry{r.id, r.value, TimeOf(line), r.pinned, r.sync});
  }
  std::vector<uint32_t> MayHold(std::string_view) const override { return all(); }

 private:
  std::vector<uint32_t> all() const {
    std::vector<uint32_t> out(rows_.size());
    for (uint32_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
  }
  std::vector<Row> rows_;
};

}  // namespace vup::database
