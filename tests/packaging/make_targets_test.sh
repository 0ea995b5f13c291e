#!/usr/bin/env bash
# The Makefile's targets one after another in one build tree, as a user runs
# them: the CMAKE_ARGS of `make install` into ~/.local (the systemd user
# unit under share/systemd/user) must not reach a later `make package`,
# whose unit belongs at Debian's /usr/lib/systemd/user, nor a later
# `make install` without them. Builds vup once, in a tree of its own.
# Usage: make_targets_test.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$1

for tool in make cpack dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (packages make, cmake, dpkg-dev)"
done

build="$tmp/build"
# Nothing of an outer make (make test's own variables) reaches these.
unset MAKEFLAGS MFLAGS MAKELEVEL CMAKE_ARGS DESTDIR PREFIX BUILD_TYPE
run_make() {
  make -C "$source_dir" --no-print-directory BUILD="$build" JOBS=2 "$@" \
    >"$tmp/make.log" 2>&1 || fail "make $* failed: $(tail -n 30 "$tmp/make.log")"
}

# A user install into a private prefix, with the unit where systemd looks.
run_make install PREFIX="$tmp/local" CMAKE_ARGS=-DVUP_SYSTEMD_USER_UNIT_DIR=share/systemd/user
[ -f "$tmp/local/share/systemd/user/vup.service" ] ||
  fail "make install with CMAKE_ARGS did not put the unit under share/systemd/user"
[ ! -e "$tmp/local/lib/systemd/user/vup.service" ] || fail "make install put the unit under lib/systemd/user"

# Then the package, in the same tree, without CMAKE_ARGS.
run_make package
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "make package made no single .deb: ${debs[*]}"
contents=$(dpkg-deb --fsys-tarfile "${debs[0]}" | tar -t | sed 's|^\./|/|')
grep -qx /usr/lib/systemd/user/vup.service <<<"$contents" ||
  fail "the package has no /usr/lib/systemd/user/vup.service:
$(grep systemd <<<"$contents" || true)"
if grep -q '^/usr/share/systemd' <<<"$contents"; then
  fail "the package ships the user install's unit directory:
$(grep systemd <<<"$contents")"
fi

# A user's and a packager's builds never make a warning an error: not
# through the Makefile's install and package, nor a plain cmake configure
# with the tests (as a packager's Release build has them).
if grep -q -- '-Werror' "$build/compile_commands.json"; then
  fail "make package compiles with -Werror"
fi
cmake -S "$source_dir" -B "$tmp/plain" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$tmp/cmake.log" 2>&1 ||
  fail "cmake -DCMAKE_BUILD_TYPE=Release failed: $(tail -n 30 "$tmp/cmake.log")"
if grep -q -- '-Werror' "$tmp/plain/compile_commands.json"; then
  fail "a plain cmake -DCMAKE_BUILD_TYPE=Release compiles with -Werror"
fi

# And a later install without CMAKE_ARGS is back at the default too.
run_make install PREFIX="$tmp/other"
[ -f "$tmp/other/lib/systemd/user/vup.service" ] ||
  fail "make install without CMAKE_ARGS did not put the unit under lib/systemd/user"
[ ! -e "$tmp/other/share/systemd" ] || fail "make install without CMAKE_ARGS kept share/systemd/user"
finish
