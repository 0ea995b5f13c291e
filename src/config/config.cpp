#include "config/config.hpp"

#include <simdjson.h>

#include <cerrno>
#include <cstdlib>

#include "config/jsonvalue.hpp"
#include "config/paths.hpp"
#include "os/fs.hpp"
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
  auto obj = ParseObject(*text);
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

}  // namespace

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

std::string expandPath(const std::string& path, const Getenv& env) {
  if (path.empty() || path[0] != '~') return path;
  auto home = homeDir(env);
  if (!home) return path;
  return CleanPath(*home + "/" + path.substr(1));
}

Result<Config> Load(const Getenv& env) {
  auto home = homeDir(env);
  if (!home) return Fail("$HOME is not defined");
  const std::string dir = ConfigDir(env);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());

  const Config defaults = DefaultConfig(env);
  Config result;
  if (auto found = findConfigFile(dir)) {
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
  return result;
}

}  // namespace vup::config
