// What `vup doctor` says of keepClipboard: nothing while it is off; else
// whether the monitor can tell that the owner of the clipboard has gone on
// this desktop, and whether the running monitor read the setting.
#include <chrono>
#include <string>

#include "cmd/doctor.hpp"
#include "cmd/root.hpp"
#include "config/config.hpp"
#include "os/fs.hpp"
#include "os/process.hpp"
#include "os/procinfo.hpp"
#include "os/replace.hpp"

namespace vup::cmd {
namespace {

// The wl-clipboard version of wl-paste, or nothing when it does not say.
std::optional<std::array<int, 3>> wlPasteVersion() {
  os::Command c("wl-paste", {"--version"});
  c.Stdout = os::Stdio::kCapture;
  c.Timeout = std::chrono::milliseconds(3000);
  c.MaxOutput = 4096;
  if (!c.Run()) return std::nullopt;
  return ParseWlClipboardVersion(c.CapturedOut());
}

}  // namespace

void ReportKeepClipboard(clipboard::DisplayServer server, const std::optional<service::MonitorState>& state,
                         const DoctorLine& line, const DoctorWarning& warning) {
  if (!cfg.KeepClipboard) return;
  const std::string head = "keepClipboard: on, ";
  if (server == clipboard::DisplayServerWayland) {
    const auto v = wlPasteVersion();
    if (v && ((*v)[0] > 2 || ((*v)[0] == 2 && (*v)[1] >= 2))) {
      line(head + "wl-paste --watch tells the monitor when the clipboard is emptied");
    } else {
      line(head +
           "wl-paste before wl-clipboard 2.2 does not tell the monitor when the clipboard is emptied, "
           "so it asks once a second while the clipboard holds a text it recorded");
    }
  } else if (server == clipboard::DisplayServerX11) {
    if (os::LibraryLoadable("libXfixes.so.3") || os::LibraryLoadable("libXfixes.so")) {
      line(head + "XFixes tells the monitor when the owner of the clipboard has gone");
    } else {
      warning(
          "keepClipboard is on, but without libXfixes the monitor is not told when the owner of the "
          "clipboard has gone, so nothing is kept",
          "Install it (apt install libxfixes3)");
    }
  } else {
    line(head + "with no display server to keep a clipboard on");
  }
  // A monitor reads the configuration when it starts.
  if (!state || !state->started || state->pid <= 0 || !os::SignalMonitor(state->pid, 0)) return;
  auto report = config::InspectFile();
  if (!report || report->path.empty()) return;
  auto stamp = os::StampOf(report->path);
  if (stamp && stamp->exists && stamp->mtimeSec > state->started->unix) {
    warning("the configuration changed after the monitor started, which may not keep the clipboard yet",
            "Restart it (vup service restart)");
  }
}

}  // namespace vup::cmd
