// The hidden `vup __widget bash|zsh|fish` that the snippets of `vup init`
// bind to Alt+V: `vup --pick` over the newest entries, with what a line
// editor needs. Its messages start on a line of their own (the cursor stands
// in the line being edited), and for fish, whose command line draws every
// character as it is, the text picked comes with each control character
// other than tab and line feed written as fish writes it in a command:
// "\e" for Escape, "\xHH" for the other C0 controls, DEL and bytes that are
// no UTF-8, "\uHHHH" for the C1 controls. Read unquoted, fish makes of them
// the very characters the entry holds. bash and zsh show such characters in
// caret notation themselves and get the text as it is.
#include <string>
#include <string_view>

#include "cmd/root.hpp"
#include "config/paths.hpp"
#include "os/output.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace vup::cmd {

namespace {

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void widgetAction(Command&, const std::vector<std::string>& args) {
  const std::string shell = args.empty() ? "" : args[0];
  if (shell != "bash" && shell != "zsh" && shell != "fish") {
    fatal("\nvup __widget: unknown shell " + text::ShowControls(shell) + " (bash, zsh or fish)\n");
  }
  pickFlag = true;
  Session session = NewSession(cfg, config::ConfigDir());
  session.widgetShell = shell;
  listEntriesInteractive(session, cfg.DefaultLimit);
}

}  // namespace

std::string FishInsertable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b) {
      out += "\\e";
      ++i;
    } else if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
    } else if (b < 0x80) {
      out += s[i++];
    } else {
      uint32_t c = 0;
      const size_t n = text::DecodeRune(s.data() + i, s.size() - i, c);
      if (n == 0) {
        // A byte that is no UTF-8: fish's notation for the raw byte.
        out += "\\x";
        appendHex(out, b, 2);
        ++i;
      } else if (c >= 0x80 && c <= 0x9f) {
        out += "\\u";
        appendHex(out, c, 4);
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

std::string WidgetMessage(const Session& session, const std::string& message) {
  return session.widgetShell.empty() ? message : "\n" + message;
}

std::string WidgetText(const Session& session, const std::string& value) {
  return session.widgetShell == "fish" ? FishInsertable(value) : value;
}

void AddWidgetCommand(Command& root) {
  static Command widgetCmd("__widget", "The picker for the key the shell snippets bind", "", widgetAction);
  widgetCmd.Hidden = true;
  root.AddCommand(&widgetCmd);
}

}  // namespace vup::cmd
