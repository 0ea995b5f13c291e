// `vup init bash|zsh|fish`: a snippet for the shell's start-up file that binds
// a key to the picker (`vup __widget SHELL`, which is `vup --pick` drawn
// below the line being edited, widget.cpp) and inserts the text picked at
// the cursor. Nothing is run: a text of several lines is inserted as text,
// for the user to read before pressing Enter. A pick left without a choice
// leaves the line as it was.
#include <string>

#include "cmd/root.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {
namespace {

// The picked text goes through a command substitution; a final "x" keeps the
// line feeds it ends with, and is taken off again. bash clears the line
// being edited before a bound command runs and draws it again afterwards
// from the first column of the row it cleared: the function draws the
// prompt's last line and the line itself first, so that the list opens
// below them, and takes the cursor back to that place before bash draws
// (unless vup printed a message, below them: bash then draws after it).
constexpr const char* kBash = R"SH(# vup: Alt+V opens the clipboard history under the prompt and inserts the
# entry picked at the cursor (nothing is run). Add to ~/.bashrc:
#   eval "$(vup init bash)"
# Another key: set VUP_PICK_KEY before, in readline's notation ("\C-x\C-v").
__vup_pick() {
  local __vup_text __vup_status __vup_shown __vup_rest __vup_part __vup_rows=0
  __vup_shown=${PS1@P}
  __vup_shown=${__vup_shown##*$'\n'}
  # The prompt's \[...\] parts take no columns.
  while [[ $__vup_shown == *$'\001'*$'\002'* ]]; do
    __vup_rest=${__vup_shown#*$'\001'}
    __vup_shown=${__vup_shown%%$'\001'*}${__vup_rest#*$'\002'}
  done
  __vup_rest=${PS1@P}
  __vup_rest=${__vup_rest##*$'\n'}
  __vup_rest=${__vup_rest//[$'\001\002']/}
  printf '%s%s' "$__vup_rest" "$READLINE_LINE" >/dev/tty
  # The rows they take, the last one the cursor's.
  __vup_rest=$__vup_shown$READLINE_LINE
  while :; do
    __vup_part=${__vup_rest%%$'\n'*}
    __vup_rows=$((__vup_rows + (${#__vup_part} > 0 ? (${#__vup_part} - 1) / ${COLUMNS:-80} + 1 : 1)))
    [[ $__vup_rest == *$'\n'* ]] || break
    __vup_rest=${__vup_rest#*$'\n'}
  done
  __vup_text=$(command vup __widget bash && printf x)
  __vup_status=$?
  if [[ $__vup_status != 1 ]]; then
    printf '\r' >/dev/tty
    ((__vup_rows > 1)) && printf '\e[%dA' $((__vup_rows - 1)) >/dev/tty
  fi
  [[ $__vup_status == 0 ]] || return 0
  __vup_text=${__vup_text%x}
  READLINE_LINE=${READLINE_LINE:0:READLINE_POINT}${__vup_text}${READLINE_LINE:READLINE_POINT}
  READLINE_POINT=$((READLINE_POINT + ${#__vup_text}))
}
bind -m emacs -x "\"${VUP_PICK_KEY:-\ev}\": __vup_pick"
bind -m vi-insert -x "\"${VUP_PICK_KEY:-\ev}\": __vup_pick"
)SH";

constexpr const char* kZsh = R"SH(# vup: Alt+V opens the clipboard history under the prompt and inserts the
# entry picked at the cursor (nothing is run). Add to ~/.zshrc:
#   eval "$(vup init zsh)"
# Another key: set VUP_PICK_KEY before, in bindkey's notation ("^X^V").
__vup_pick() {
  local __vup_text
  if __vup_text=$(command vup __widget zsh && printf x); then
    LBUFFER+=${__vup_text%x}
  fi
  zle redisplay
}
zle -N __vup_pick
bindkey -M emacs "${VUP_PICK_KEY:-^[v}" __vup_pick
bindkey -M viins "${VUP_PICK_KEY:-^[v}" __vup_pick
)SH";

constexpr const char* kFish = R"SH(# vup: Alt+V opens the clipboard history under the prompt and inserts the
# entry picked at the cursor (nothing is run). Add to ~/.config/fish/config.fish:
#   vup init fish | source
# Alt+V takes the place of fish's second key for edit_command_buffer (Alt+E
# stays). Another key: set VUP_PICK_KEY before, in bind's notation
# (set -g VUP_PICK_KEY \cx\cv).
function __vup_pick
    set -l text (command vup __widget fish | string collect --no-trim-newlines)
    set -l picked $pipestatus[1]
    if test $picked -eq 0; and set -q text[1]
        commandline -i -- $text
    end
    commandline -f repaint
end
set -q VUP_PICK_KEY; or set -l VUP_PICK_KEY \ev
bind $VUP_PICK_KEY __vup_pick
bind -M insert $VUP_PICK_KEY __vup_pick
)SH";

}  // namespace

std::string InitScript(const std::string& shell) {
  if (shell == "bash") return kBash;
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  return {};
}

namespace {

// `vup init` with no shell, or one it has no snippet for: a mistake in a
// start-up file, which must not pass for a snippet (an `eval` of a help
// text) nor end with status 0.
void initWithoutAShell(Command&, const std::vector<std::string>& args) {
  const std::string known = "the shells are bash, zsh and fish (vup init bash|zsh|fish)\n";
  if (args.empty()) fatal("Error: vup init needs the name of a shell: " + known);
  fatal("Error: vup init has no snippet for " + text::Quote(args[0]) + ": " + known);
}

}  // namespace

void AddInitCommand(Command& root) {
  static Command initCmd("init", "Print a shell snippet that binds Alt+V to the picker",
                         "Print a snippet for the shell's start-up file that binds Alt+V (or the key\n"
                         "in VUP_PICK_KEY) to open the list under the prompt and insert the entry\n"
                         "picked at the cursor. Nothing is run.\n\n"
                         "  bash: eval \"$(vup init bash)\"   in ~/.bashrc\n"
                         "  zsh:  eval \"$(vup init zsh)\"    in ~/.zshrc\n"
                         "  fish: vup init fish | source     in ~/.config/fish/config.fish",
                         initWithoutAShell);
  static Command shells[] = {
      Command("bash", "Snippet for bash", "", [](Command&, auto&) { sayOut(InitScript("bash")); }),
      Command("zsh", "Snippet for zsh", "", [](Command&, auto&) { sayOut(InitScript("zsh")); }),
      Command("fish", "Snippet for fish", "", [](Command&, auto&) { sayOut(InitScript("fish")); }),
  };
  root.AddCommand(&initCmd);
  for (Command& c : shells) initCmd.AddCommand(&c);
}

}  // namespace vup::cmd
