# Shared by the packaging checks: failing, skipping, a private temporary
# directory with its own HOME, and clean-up steps run on every way out.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip_note() {
  echo "SKIP: $*"
}

# A tool a check needs is missing. Outside CI the part it checks is skipped
# and the script ends with 77 (ctest: skipped) after the other checks; when
# CI is set or under `make test` (VUP_REQUIRE_PEERS=1) it is a failure.
peers_required() {
  case "${CI:-}" in "" | 0 | false) ;; *) return 0 ;; esac
  [ "${VUP_REQUIRE_PEERS:-}" = 1 ]
}
skipped=0
missing_peer() {
  if peers_required; then
    fail "$* (a missing test peer fails when CI or VUP_REQUIRE_PEERS=1 is set)"
  fi
  skip_note "$*"
  skipped=$((skipped + 1))
}

# The last line of every check: PASS, or 77 when a part was skipped.
finish() {
  if [ "$skipped" -gt 0 ]; then
    echo "SKIPPED: $skipped part(s) not checked, see above"
    exit 77
  fi
  echo "PASS"
}

# Clean-up steps, run last in first out when the script ends.
cleanups=()
on_exit() { cleanups+=("$1"); }
run_cleanups() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[i]}" || true
  done
}
trap run_cleanups EXIT

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vup-packaging.XXXXXX")
on_exit 'rm -rf "$tmp"'

# Nothing here may read or write the real home directory.
export HOME="$tmp/home"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR VUP_DAEMON
export LC_ALL=C.UTF-8

# keep_manifest BUILD_DIR: every install from the build tree, cpack's too,
# rewrites BUILD_DIR/install_manifest.txt; put back the one of the user's
# last `make install` when the script ends.
keep_manifest() {
  local manifest="$1/install_manifest.txt"
  if [ -e "$manifest" ]; then
    cp -p "$manifest" "$tmp/install_manifest.txt"
    on_exit "cp -p '$tmp/install_manifest.txt' '$manifest'"
  else
    on_exit "rm -f '$manifest'"
  fi
}

# The files installed under the prefix, sorted.
expected_tree() {
  local prefix=$1
  printf '%s\n' \
    "$prefix/bin/vup" \
    "$prefix/lib/systemd/user/vup.service" \
    "$prefix/share/bash-completion/completions/vup" \
    "$prefix/share/doc/vup/changelog.Debian.gz" \
    "$prefix/share/doc/vup/copyright" \
    "$prefix/share/fish/vendor_completions.d/vup.fish" \
    "$prefix/share/man/man1/vup.1.gz" \
    "$prefix/share/zsh/vendor-completions/_vup" | sort
}

# verify_unit FILE [MANPATH]: systemd-analyze must accept the user unit without
# a single complaint (it reports unknown keys and bad values only as
# warnings). Returns 2 when systemd-analyze is missing.
verify_unit() {
  local unit=$1 manpath=${2:-}
  command -v systemd-analyze >/dev/null || return 2
  local run="$tmp/run.$RANDOM"
  mkdir -m 700 "$run"
  local out status=0
  out=$(
    if [ -n "$manpath" ]; then export MANPATH="$manpath"; fi
    XDG_RUNTIME_DIR="$run" systemd-analyze --user verify "$unit" 2>&1
  ) || status=$?
  rm -rf "$run"
  if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    fail "systemd-analyze verify $unit (status $status): $out"
  fi
}
