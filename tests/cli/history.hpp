// A history file for the command tests: entries written in the file's own
// line format, with distinct times so that the newest-first order is known.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vup::testing {

struct HistoryEntry {
  std::string id;
  std::string valueJSON;  // the value as a JSON string body (already escaped)
  std::string datetime;   // RFC 3339
};

inline std::string HistoryLine(const HistoryEntry& e) {
  return "{\"id\":\"" + e.id + "\",\"value\":\"" + e.valueJSON + "\",\"datetime\":\"" + e.datetime + "\"}\n";
}

inline std::string HistoryText(const std::vector<HistoryEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += HistoryLine(e);
  return text;
}

// `n` entries with IDs 0001.., values "entry N", entry N captured N minutes
// after 2024-03-07T09:00+01:00 (so entry n is the newest).
inline std::vector<HistoryEntry> NumberedEntries(int n) {
  std::vector<HistoryEntry> out;
  for (int i = 1; i <= n; ++i) {
    char id[16], dt[64];
    std::snprintf(id, sizeof id, "%04x", i);
    std::snprintf(dt, sizeof dt, "2024-03-%02dT%02d:%02d:00+01:00", 7 + i / 1440, 9 + (i % 1440) / 60,
                  i % 60);
    out.push_back({id, "entry " + std::to_string(i), dt});
  }
  return out;
}

// A HOME with a configuration (when `config` is non-empty) and a history.
class Home {
 public:
  explicit Home(const std::string& history = "", const std::string& config = "") {
    if (!config.empty()) {
      std::filesystem::create_directories(dir_ / ".config/vup");
      WriteFile(dir_ / ".config/vup/config.json", config);
    }
    if (!history.empty()) WriteFile(db(), history);
  }
  const std::string& path() const { return dir_.path(); }
  std::string db() const { return dir_ / ".vup.db"; }
  std::string configFile() const { return dir_ / ".config/vup/config.json"; }
  RunResult vup(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    return RunVup(dir_.path(), std::move(args), std::move(extra));
  }

 private:
  TempDir dir_;
};

}  // namespace vup::testing
