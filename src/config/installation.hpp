// Installation: what tells this installation of vup from every other one
// that shares a sync folder with it, kept in ~/.config/vup/installation:
//
//   id <32 lower-case hex>      names this installation as a log's writer
//   machine <machine id>|-      the system it was made on (/etc/machine-id)
//   suffix <4 lower-case hex>|- what the default device name adds to the host name
//
// Made once, on the first need, linked into place whole. A file made on
// another system (a cloned disk or home) is made anew, so a clone neither
// writes as its original nor shares its default device name. An
// installation that synced before this file existed keeps the bare host
// name (suffix "-"), so its log keeps its name.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace vup::config {

struct Installation {
  std::string id;      // 32 lower-case hexadecimal digits
  std::string suffix;  // "" or 4 lower-case hexadecimal digits
  int64_t since = 0;   // when it was made (Unix seconds): records of another
                       // writer in the own log made before it are an older
                       // installation's of this machine, not another's
};

// The installation of `configDir`, made when missing or made elsewhere.
// `syncedBefore`: this configuration directory already holds a sync state.
Result<Installation> LoadInstallation(const std::string& configDir, bool syncedBefore);

// The default device name: the host name, "-" and the suffix (the host name
// alone for an empty suffix), cut to a valid device name.
std::string DefaultDeviceName(const std::string& hostName, const Installation& inst);

}  // namespace vup::config
