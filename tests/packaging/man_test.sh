#!/usr/bin/env bash
# The man page renders without a warning, names the version that the binary
# reports, and documents every flag that the binary's help lists, every
# command, file, setting and environment variable.
# Usage: man_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
page="$source_dir/packaging/vup.1"
built="$build/packaging/vup.1.gz"
vup="$build/vup"

command -v groff >/dev/null || fail "groff is not installed (package groff-base)"
command -v man >/dev/null || fail "man is not installed (package man-db)"

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"

[ -r "$built" ] || fail "$built was not built"
# One very long line per paragraph: nothing is hyphenated or broken.
text=$(LC_ALL=C MANWIDTH=2000 MAN_KEEP_FORMATTING= man --warnings -l "$built" 2>"$tmp/man.err") ||
  fail "man -l failed: $(cat "$tmp/man.err")"
[ ! -s "$tmp/man.err" ] || fail "man -l warns: $(cat "$tmp/man.err")"
[ -n "$text" ] || fail "man -l rendered nothing"

documents() {
  grep -qF -- "$1" <<<"$text" || fail "the man page does not mention '$1'"
}

version=$("$vup" --version) || fail "vup --version failed"
grep -qE "vup $version +VUP\(1\)\$" <<<"$text" ||
  fail "the man page footer does not name version $version"

# Walk the command tree as the binary's help shows it: every command must
# be named on a line with its parent's path, and every flag of every command
# documented, long, and short with its pair.
help_of() {
  "$vup" "$@" --help 2>&1 || fail "vup $* --help failed"
}
subcommands_in() {
  sed -n '/^Available Commands:/,/^$/p' <<<"$1" | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}
names_command() {
  local parent="vup${1:+ $1}" child=$2
  # No -q in the second grep: quitting early would break the first one's
  # pipe, which pipefail turns into a failure.
  grep -F -- "$parent" <<<"$text" | grep -w -- "$child" >/dev/null ||
    fail "the man page names '$child' on no line with '$parent'"
}
queue=("")
seen=0
while [ ${#queue[@]} -gt 0 ]; do
  path=${queue[0]}
  queue=("${queue[@]:1}")
  seen=$((seen + 1))
  # shellcheck disable=SC2086
  help=$(help_of $path)
  while read -r long; do
    documents "$long"
  done < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  while read -r short long; do
    documents "$short, $long"
  done < <(grep -oE -- '(^|[^[:alnum:]-])-[[:alpha:]],[[:space:]]*--[a-z][a-z-]*' <<<"$help" |
    sed -E 's/^[^-]*(-[[:alpha:]]),[[:space:]]*(--[a-z-]+)/\1 \2/' | sort -u)
  while read -r child; do
    [ -n "$child" ] || continue
    names_command "$path" "$child"
    queue+=("${path:+$path }$child")
  done < <(subcommands_in "$help")
done
# The root, service with its three, completion with its four, help.
[ "$seen" -ge 10 ] || fail "only $seen commands found in the help output of vup"

for item in \
  "vup service start" "vup service stop" "vup service status" \
  "~/.config/vup/config.json" "~/.vup.db" \
  "~/.config/vup/vup.pid" "~/.config/vup/vup.log" \
  defaultLimit dbLocation maxEntrySize \
  HOME WAYLAND_DISPLAY DISPLAY PATH VUP_DAEMON NO_COLOR CLIPBOARD_STATE=sensitive \
  "EXIT STATUS" vup.service; do
  documents "$item"
done
finish
