#!/usr/bin/env bash
# `cmake --install` (what `make install` runs) into a DESTDIR under a chosen
# prefix: the exact tree, a unit that starts the installed binary, working
# completion scripts, and a unit that systemd accepts.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
keep_manifest "$build"

# --- DESTDIR and prefix -------------------------------------------------------
root="$tmp/root"
prefix=/opt/vup-check
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  fail "install into DESTDIR failed: $(cat "$tmp/install.log")"

actual=$(cd "$root" && find . ! -type d | sed 's|^\.||' | sort)
[ "$actual" = "$(expected_tree "$prefix")" ] ||
  fail "installed tree differs from the expected one:
$(diff <(expected_tree "$prefix") <(echo "$actual") || true)"

inst="$root$prefix"
[ -x "$inst/bin/vup" ] || fail "bin/vup is not executable"
for f in share/man/man1/vup.1.gz share/bash-completion/completions/vup \
  share/zsh/vendor-completions/_vup share/fish/vendor_completions.d/vup.fish \
  lib/systemd/user/vup.service; do
  mode=$(stat -c %a "$inst/$f")
  [ "$mode" = 644 ] || fail "$f has mode $mode, want 644"
done

version=$("$inst/bin/vup" --version) || fail "installed vup --version failed"
[ "$version" = "$("$build/vup" --version)" ] ||
  fail "installed vup reports version '$version'"

# The unit names the binary where it ends up, not where DESTDIR staged it,
# and leaves the display to the session.
unit="$inst/lib/systemd/user/vup.service"
exec_line=$(grep '^ExecStart=' "$unit") || fail "unit has no ExecStart"
[ "$exec_line" = "ExecStart=$prefix/bin/vup service start --foreground" ] ||
  fail "unit starts '$exec_line'"
if grep -nE 'DISPLAY' "$unit" | grep -v '^[0-9]*:#'; then
  fail "unit sets a display"
fi

# --- completion scripts -------------------------------------------------------
# Each shell must find the script by itself, from the directory it was
# installed to, as it does for any installed command. The scripts may call
# the binary back, so it is first on PATH.
export PATH="$inst/bin:$PATH"
export XDG_DATA_DIRS="$inst/share"

# bash: bash-completion's loader, then completing as if Tab were pressed.
# Without bash-completion the script is sourced by hand.
bash_complete() {
  bash --norc --noprofile -c '
    if [ -r /usr/share/bash-completion/bash_completion ]; then
      source /usr/share/bash-completion/bash_completion
      __load_completion vup || { echo "bash-completion does not load vup" >&2; exit 3; }
    else
      source "$XDG_DATA_DIRS/bash-completion/completions/vup" || exit 3
    fi
    registered=$(complete -p vup 2>/dev/null) || { echo "no completion for vup" >&2; exit 4; }
    fn=$(sed -n "s/.*-F \([^ ]*\).*/\1/p" <<<"$registered")
    [ -n "$fn" ] || { echo "not a function completion: $registered" >&2; exit 5; }
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn" vup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$@"
}
[ -r /usr/share/bash-completion/bash_completion ] ||
  missing_peer "bash-completion is not installed; its loader not checked"
# words on the line | words that must be offered
cases=(
  "vup serv|service"
  "vup service st|start status"
  "vup service start --fore|--foreground"
  "vup --list-l|--list-limit"
)
for c in "${cases[@]}"; do
  IFS=' ' read -r -a words <<<"${c%%|*}"
  got=$(bash_complete "${words[@]}" 2>&1) ||
    fail "bash completion of '${c%%|*}' failed: $got"
  for want in ${c#*|}; do
    grep -qx -- "$want" <<<"$(tr -s ' ' '\n' <<<"$got")" ||
      fail "bash completion of '${c%%|*}' does not offer $want (got: $got)"
  done
done

# zsh: compinit registers the files of fpath by their #compdef line.
zsh_script="$inst/share/zsh/vendor-completions/_vup"
if command -v zsh >/dev/null; then
  zsh -n "$zsh_script" || fail "zsh script has a syntax error"
  got=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -D -u; print -r -- "$_comps[vup]"' \
    zsh "$(dirname "$zsh_script")" 2>&1) || fail "zsh compinit failed: $got"
  [ "$got" = _vup ] || fail "zsh does not register _vup for vup (got: $got)"
else
  head -n 1 "$zsh_script" | grep -qE '^#compdef( .*)? vup( |$)' ||
    fail "zsh script does not start with '#compdef vup'"
  missing_peer "zsh is not installed; zsh script only checked for #compdef"
fi

# fish: vendor_completions.d of XDG_DATA_DIRS is on its completion path.
fish_script="$inst/share/fish/vendor_completions.d/vup.fish"
if command -v fish >/dev/null; then
  fish --no-config -n "$fish_script" || fail "fish script has a syntax error"
  for c in "vup serv|service" "vup service st|start status"; do
    got=$(fish -c "complete -C '${c%%|*}'" 2>&1) ||
      fail "fish completion of '${c%%|*}' failed: $got"
    for want in ${c#*|}; do
      grep -qx -- "$want" <<<"$(cut -f1 <<<"$got")" ||
        fail "fish completion of '${c%%|*}' does not offer $want (got: $got)"
    done
  done
else
  missing_peer "fish is not installed; fish script not checked"
fi
unset XDG_DATA_DIRS

# --- the unit, against the real binary ------------------------------------------
# systemd checks that ExecStart exists, so this install has no DESTDIR.
real="$tmp/prefix"
cmake --install "$build" --prefix "$real" >"$tmp/install2.log" 2>&1 ||
  fail "install into $real failed: $(cat "$tmp/install2.log")"
status=0
verify_unit "$real/lib/systemd/user/vup.service" "$real/share/man" || status=$?
if [ "$status" -eq 2 ]; then
  missing_peer "systemd-analyze is not installed; unit not verified"
fi
finish
