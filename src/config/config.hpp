// Config: vup's three settings, read from ~/.config/vup/config.json and
// written there with the defaults on a first run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vup::config {

struct Config {
  int64_t DefaultLimit = 20;  // listings and search; 0 or less: no limit
  std::string DBLocation;     // history file path, "~" expanded
  int64_t MaxEntrySize = 0;   // bytes the monitor records at most; 0 or less: no limit
  // Keys a user may add; the first-run file does not write them.
  std::string Dedupe = "newest";   // "newest": skip a copy of the newest entry; "all": of any entry
  int64_t MaxEntries = 0;          // entries the monitor keeps at most; 0 or less: no limit
  std::chrono::seconds MaxAge{0};  // entries older than this are removed by the monitor; 0: never
  // A synced history: the folder a file sync engine carries between this
  // user's machines ("~" expanded; empty: no sync), and this machine's name
  // in it (default: the host name and this installation's suffix,
  // installation.hpp). A folder that does not exist yet is no error.
  std::string SyncDir;
  std::string Device;
  // With SyncDir set: this installation's identity (32 hex digits), which
  // every record it writes names, so that two machines writing one log
  // are found out.
  std::string Installation;
  int64_t InstallationSince = 0;  // when it was made (Unix seconds)
  // Where the copy commands put a text: "auto" (the display's clipboard, or
  // the terminal's over SSH when no display is reachable) or "osc52" (the
  // terminal's, always).
  std::string Clipboard = "auto";
  // The monitor offers the newest recorded text again when the program that
  // owned the clipboard exits or drops it.
  bool KeepClipboard = false;

  const std::string& DBPath() const { return DBLocation; }
};

// Looks an environment variable up; nullopt when unset. The default reads the
// process environment; tests pass their own.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Getenv ProcessEnv();

// The defaults; DBLocation is $HOME/.vup.db, or ".vup.db" without a home.
Config DefaultConfig(const Getenv& env = ProcessEnv());

// Creates ~/.config/vup, reads the configuration (writing the defaults on a
// first run) and returns it. Errors are returned unchanged from the failing
// step: "$HOME is not defined", the file system's error, "While parsing
// config: ...", "Config File \"...\" Already Exists", or the decoder's
// message naming the key. With "syncDir" set, a folder that is there but is
// not a directory vup may create files in, or a device name that cannot
// name a log file, is an error naming the key; a folder not there yet is
// none.
Result<Config> Load(const Getenv& env = ProcessEnv());

// Whether `name` may name a device in the sync folder: 1 to 64 bytes of
// letters, digits, '.', '_' and '-', not starting with '.' (so that
// "NAME.jsonl" is a plain file name there).
bool ValidDeviceName(std::string_view name);

// A leading "~" becomes the home directory; the result is cleaned.
std::string expandPath(const std::string& path, const Getenv& env = ProcessEnv());

// What `vup doctor` reports of the configuration file: the file Load reads
// (empty when there is none) and its keys that no setting reads, as written.
struct FileReport {
  std::string path;
  std::vector<std::string> unknownKeys;
};
Result<FileReport> InspectFile(const Getenv& env = ProcessEnv());

// ~/.config/vup, where the configuration, the PID file and the log live.
std::string ConfigDir(const Getenv& env = ProcessEnv());

// $XDG_CACHE_HOME/vup (when absolute), else ~/.cache/vup: where the index of
// the history lives. Empty when neither gives an absolute path.
std::string CacheDir(const Getenv& env = ProcessEnv());

}  // namespace vup::config
