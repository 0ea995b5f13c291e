/*
 * Keeps a small text file that gives a configuration directory its identity and ties it to the
 * system it was made on. Loading parses that file and compares its machine line with the current
 * machine id; a match returns the stored identity, while a missing, malformed or foreign file
 * leads to freshly drawn random values. A missing file is created exclusively so that concurrent
 * processes agree on one identity, whereas an existing one is replaced atomically. The default
 * device name is then built from the host name and the stored suffix.
 */
#include "config/installation.hpp"

#include <unistd.h>

#include <vector>

#include "config/config.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/random.hpp"

namespace vup::config {
namespace {

constexpr size_t kMaxFileBytes = 4096;

// Each random byte yields two digits, so 32 digits draw 16 bytes; an odd count draws one byte more
// and the resize drops the surplus digit.
std::string hex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes((digits + 1) / 2);
  os::RandomBytes(bytes.data(), bytes.size());
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out.resize(digits);
  return out;
}

bool isHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// This system's machine id, or "-" when it has none that reads.
std::string machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = os::ReadRegularFile(path, 256);
    if (!text) continue;
    std::string id;
    // Keeping only lower-case hex digits drops the line feed that ends the file, which would
    // otherwise break the line format written below.
    for (char c : *text) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id.push_back(c);
    }
    if (!id.empty()) return id;
  }
  return "-";
}

struct Parsed {
  Installation inst;
  std::string machine;
};

// Needs all three keys with valid values, and a line feed after every line, so a file cut off
// mid-line is refused. Unknown keys are skipped, and a repeated key takes its last valid value.
std::optional<Parsed> parse(std::string_view text) {
  Parsed p;
  bool id = false, machine = false, suffix = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "id" && isHex(value, 32)) {
      p.inst.id = std::string(value);
      id = true;
    } else if (key == "machine" && !value.empty()) {
      p.machine = std::string(value);
      machine = true;
    } else if (key == "suffix" && (value == "-" || isHex(value, 4))) {
      p.inst.suffix = value == "-" ? std::string() : std::string(value);
      suffix = true;
    }
  }
  if (!id || !machine || !suffix) return std::nullopt;
  return p;
}

}  // namespace

Result<Installation> LoadInstallation(const std::string& configDir, bool syncedBefore) {
  const std::string path = configDir + "/installation";
  const std::string machine = machineID();
  auto text = os::ReadRegularFile(path, kMaxFileBytes);
  std::optional<Parsed> found;
  if (text) {
    found = parse(*text);
    if (found && found->machine == machine) {
      // The file does not store the time; its modification time stands in, so rewriting the file
      // moves it.
      if (auto st = os::StampOf(path)) found->inst.since = st->mtimeSec;
      return found->inst;
    }
  } else if (text.error().Code() != ENOENT) {
    return Fail(text.error());
  }
  // Missing, unreadable as one, or made on another system: a new one. A
  // clone of an installation that kept the bare host name gets a suffix.
  Installation inst;
  inst.id = hex(32);
  inst.since = os::Now().unix;
  // A file from another system sets found, so it gets a suffix even when syncedBefore is true.
  inst.suffix = syncedBefore && !found ? std::string() : hex(4);
  const std::string data = "id " + inst.id + "\nmachine " + machine + "\nsuffix " +
                           (inst.suffix.empty() ? std::string("-") : inst.suffix) + "\n";
  if (!found && !text) {
    // Two processes making it at once: the one linked first counts.
    auto created = os::CreateFileExclusive(path, data, 0600);
    if (!created) return Fail(created.error());
    if (*created) return inst;
    // The other process won, so its identity is returned and the one drawn here is dropped.
    auto again = os::ReadRegularFile(path, kMaxFileBytes);
    if (!again) return Fail(again.error());
    auto parsed = parse(*again);
    if (!parsed) return Fail(Error(path + ": not an installation file"));
    if (auto st = os::StampOf(path)) parsed->inst.since = st->mtimeSec;
    return parsed->inst;
  }
  if (auto ok = os::WriteFileAtomic(path, data, 0600); !ok) return Fail(ok.error());
  return inst;
}

std::string DefaultDeviceName(const std::string& hostName, const Installation& inst) {
  std::string host;
  for (char c : hostName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    host.push_back(ok ? c : '-');
  }
  while (!host.empty() && host[0] == '.') host.erase(0, 1);
  if (inst.suffix.empty()) return host.empty() ? std::string("vup") : host.substr(0, 64);
  if (host.empty()) host = "vup";
  // 59 bytes of host, the dash and 4 digits make exactly 64, the most ValidDeviceName accepts.
  return host.substr(0, 64 - 5) + "-" + inst.suffix;
}

}  // namespace vup::config
