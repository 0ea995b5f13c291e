#include "config/config.hpp"

#include <simdjson.h>

#include <cerrno>
#include <cstdlib>

#include "config/installation.hpp"
#include "config/jsonvalue.hpp"
#include "config/paths.hpp"
#include "os/fs.hpp"
#include "os/logfile.hpp"
#include "text/json.hpp"
#include "text/text.hpp"

namespace vup::config {
namespace {

// The loader tries "config.<ext>" for each of these, then plain "config";
// whatever it finds is read as JSON.
constexpr const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

std::optional<std::string> homeDir(const Getenv& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

bool isFileNotDir(const std::string& path) { return os::ExistsNotDirectory(path); }

// The first candidate configuration file, or nullopt when none exists.
std::optional<std::string> findConfigFile(const std::string& dir) {
  for (const char* ext : kExtensions) {
    std::string path = dir + "/config." + ext;
    if (isFileNotDir(path)) return path;
  }
  std::string bare = dir + "/config";
  if (isFileNotDir(bare)) return bare;
  return std::nullopt;
}

// The first-run file: the defaults, keys in lower case and alphabetical
// order, two-space indent, no final line feed.
std::string firstRunText(const Config& c) {
  return "{\n  \"dblocation\": " + text::EscapeJSONString(c.DBLocation) +
         ",\n  \"defaultlimit\": " + std::to_string(c.DefaultLimit) +
         ",\n  \"maxentrysize\": " + std::to_string(c.MaxEntrySize) + "\n}";
}

// A configuration file holds three small settings; anything this large is
// not one, and reading it whole would only exhaust memory.
constexpr size_t kMaxConfigBytes = 4 << 20;

// The file at `path`, read only when it is a regular file (a FIFO would block
// the read forever and a device such as /dev/zero never ends), and at most
// kMaxConfigBytes.
Result<std::string> readConfigFile(const std::string& path) {
  auto text = os::ReadRegularFile(path, kMaxConfigBytes);
  if (!text && text.error().Code() == EFBIG) {
    return Fail(Error("read " + path + ": larger than " + std::to_string(kMaxConfigBytes >> 20) +
                      " MiB, too large for a configuration file"));
  }
  return text;
}

Result<Config> readAndDecode(const std::string& path, const Config& defaults) {
  auto text = readConfigFile(path);
  if (!text) return Fail(text.error());
  auto obj = ParseObject(*text, path);
  if (!obj) return Fail(Error("While parsing config: " + obj.error().Text()));
  auto decoded = Decode(*obj, defaults);
  if (!decoded) return decoded;
  // An empty location would put the history, its lock and its temporary
  // files in whatever directory vup is run from.
  if (decoded->DBLocation.empty()) {
    return Fail(Error("dbLocation in " + path +
                      " is empty: set it to the history file's path, or remove it to use the default"));
  }
  return decoded;
}

// The sync settings of a configuration read from `path`, checked once the
// folder's "~" is expanded. Nothing is checked while sync is off.
Status checkSync(Config& c, const std::string& path, const std::string& dir) {
  if (c.SyncDir.empty()) return {};
  // A folder not there yet (the sync engine has not made it, a disk not
  // mounted) leaves the local history working; the monitor waits for it.
  if (auto ok = os::CheckWritableDirectory(c.SyncDir); !ok && ok.error().Code() != ENOENT) {
    return Fail(Error("syncDir in " + path + ": " + ok.error().Text() +
                      ": set it to a directory vup may write, or remove it to turn sync off"));
  }
  auto inst = LoadInstallation(dir, os::StampOf(dir + "/vup-sync.state").value_or(os::FileStamp{}).exists);
  if (!inst) return Fail(inst.error());
  c.Installation = inst->id;
  c.InstallationSince = inst->since;
  if (c.Device.empty()) c.Device = DefaultDeviceName(os::HostName(), *inst);
  if (!ValidDeviceName(c.Device)) {
    return Fail(Error(
        "device in " + path + ": " + text::Quote(c.Device) +
        " cannot name a log file: use 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'"));
  }
  return {};
}

}  // namespace

bool ValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Config DefaultConfig(const Getenv& env) {
  Config c;
  auto home = homeDir(env);
  c.DBLocation = home ? JoinPath(*home, ".vup.db") : ".vup.db";
  return c;
}

std::string ConfigDir(const Getenv& env) {
  auto home = homeDir(env);
  return JoinPath(home ? *home : std::string(), ".config/vup");
}

std::string CacheDir(const Getenv& env) {
  // XDG_CACHE_HOME counts only as an absolute path.
  if (auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return JoinPath(*xdg, "vup");
  }
  auto home = homeDir(env);
  if (!home || (*home)[0] != '/') return std::string();
  return JoinPath(*home, ".cache/vup");
}

std::string expandPath(const std::string& path, const Getenv& env) {
  if (path.empty() || path[0] != '~') return path;
  auto home = homeDir(env);
  if (!home) return path;
  return CleanPath(*home + "/" + path.substr(1));
}

Result<FileReport> InspectFile(const Getenv& env) {
  FileReport report;
  auto found = findConfigFile(ConfigDir(env));
  if (!found) return report;
  report.path = *found;
  const std::string& path = *found;
  auto text = readConfigFile(path);
  if (!text) return Fail(text.error());
  auto obj = ParseObject(*text, path);
  if (!obj) return Fail(Error("While parsing config: " + obj.error().Text()));
  for (const Member& m : *obj) {
    if (!IsKnownKey(m.key)) report.unknownKeys.push_back(m.key);
  }
  return report;
}

Result<Config> Load(const Getenv& env) {
  auto home = homeDir(env);
  if (!home) return Fail("$HOME is not defined");
  const std::string dir = ConfigDir(env);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());

  const Config defaults = DefaultConfig(env);
  Config result;
  std::string readFrom = dir + "/config.json";
  if (auto found = findConfigFile(dir)) {
    readFrom = *found;
    auto decoded = readAndDecode(*found, defaults);
    if (!decoded) return decoded;
    result = *decoded;
  } else {
    const std::string path = dir + "/config.json";
    // Linked into place whole, so no reader ever sees it half-written.
    auto created = os::CreateFileExclusive(path, firstRunText(defaults), 0644);
    if (!created) return Fail(created.error());
    if (*created) {
      result = defaults;
    } else {
      // Another process created it first (its file is whole, being linked
      // into place complete), or a directory of that name is in the way.
      if (!isFileNotDir(path)) return Fail(Error("Config File " + text::Quote(path) + " Already Exists"));
      auto decoded = readAndDecode(path, defaults);
      if (!decoded) return decoded;
      result = *decoded;
    }
  }
  result.DBLocation = expandPath(result.DBLocation, env);
  if (!result.SyncDir.empty()) result.SyncDir = expandPath(result.SyncDir, env);
  if (auto ok = checkSync(result, readFrom, dir); !ok) return Fail(ok.error());
  return result;
}

}  // namespace vup::config
