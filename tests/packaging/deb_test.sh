#!/usr/bin/env bash
# Builds the Debian package with CPack and inspects it: the files, the unit's
# ExecStart, and dependencies that cover every shared library the binary
# needs. Then installs it with dpkg, runs vup from it, verifies the unit in
# place, and purges it again, leaving the machine as it was.
# Exits 77 (skipped) after the inspection when it may not install packages.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
keep_manifest "$build"

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (packages cmake, dpkg-dev)"
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$tmp/cpack.log")"
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
version=$("$build/vup" --version)
[ "$(field Package)" = vup ] || fail "package is named '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "package version '$(field Version)', vup says $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "package architecture '$(field Architecture)'"

contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)
[ "$contents" = "$(expected_tree /usr)" ] ||
  fail "package contents differ:
$(diff <(expected_tree /usr) <(echo "$contents") || true)"

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/vup.service)
grep -qx 'ExecStart=/usr/bin/vup service start --foreground' <<<"$unit" ||
  fail "packaged unit: $(grep ExecStart <<<"$unit")"

# Depends must name the package of every library the binary links.
depends=$(field Depends)
[ -n "$depends" ] || fail "package has no Depends"
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/^ +//; s/ +$//; s/:.*//')
while read -r lib; do
  pkg=""
  for path in "$lib" "$(readlink -f "$lib")" "${lib#/usr}" "/usr${lib}"; do
    pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$pkg" ] && break
  done
  [ -n "$pkg" ] || fail "no package owns $lib"
  grep -qxF -- "$pkg" <<<"$depends_names" ||
    fail "Depends '$depends' lacks $pkg (for $lib)"
done < <(ldd "$build/vup" | sed -nE 's/.*=> (\/[^ ]+) .*/\1/p')

# --- installing on this machine ------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  skip_note "not root: the package is not installed"
  exit 77
fi
# The system's package is one for the whole machine: checks of other build
# trees wait here until this one has purged it again. The lock is taken on
# dpkg's database directory, so that no lock file is left behind.
exec 9</var/lib/dpkg
flock -w 200 9 || fail "another check holds the package lock"
if dpkg-query -W -f='${Status}\n' vup 2>/dev/null | grep -v 'not-installed' >/dev/null; then
  skip_note "a vup package is already known to dpkg; it is left alone"
  exit 77
fi
while read -r f; do
  if [ -e "$f" ]; then
    skip_note "$f exists; the package would replace it"
    exit 77
  fi
done <<<"$contents"

on_exit 'dpkg --purge vup >/dev/null 2>&1'
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$tmp/dpkg.log")"
dpkg-query -W -f='${Status}' vup | grep 'install ok installed' >/dev/null ||
  fail "vup is not installed after dpkg -i"

installed=$(/usr/bin/vup --version) || fail "/usr/bin/vup --version failed"
[ "$installed" = "$version" ] || fail "installed vup reports '$installed'"
[ "$(man -w vup)" = /usr/share/man/man1/vup.1.gz ] || fail "man -w vup: $(man -w vup 2>&1)"
status=0
verify_unit /usr/lib/systemd/user/vup.service || status=$?
if [ "$status" -eq 2 ]; then
  missing_peer "systemd-analyze is not installed; installed unit not verified"
fi

dpkg --purge vup >"$tmp/purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$tmp/purge.log")"
if dpkg-query -W -f='${Status}\n' vup 2>/dev/null | grep -v 'not-installed' >/dev/null; then
  fail "vup is still known to dpkg after the purge"
fi
while read -r f; do
  [ ! -e "$f" ] || fail "$f is left after the purge"
done <<<"$contents"
finish
