# Front for the CMake build. `make demo` and `make test` do all set-up on a
# fresh Debian machine: each first installs the packages it needs that are
# missing (scripts/install-deps; on a machine without make, scripts/bootstrap).
BUILD ?= build
PREFIX ?= /usr/local
# The build type of `make install` and of the Debian package alike.
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Each fuzz target runs this many seconds in `make test` and `make fuzz`.
FUZZ_SECONDS ?= 60
# Passed on to CMake, e.g. CMAKE_ARGS=-DVUP_SYSTEMD_USER_UNIT_DIR=share/systemd/user
CMAKE_ARGS ?=
# The scripts (sanitizer and fuzz trees under $(BUILD)) see the same values.
export BUILD JOBS

.PHONY: all build test test-unit demo bench install package fuzz format clean

all: build

# configure,WITH_TESTS: the build tree, with or without the tests and
# benchmarks (which need GoogleTest and Google Benchmark); with them,
# warnings in vup's code are errors (a development build), without them not
# (`make install`, `make package`, `make demo`). What CMAKE_ARGS
# set for one target is back at its default for the next target that does
# not pass it again (scripts/configure).
configure = scripts/configure $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DVUP_TESTS=$(1) -DVUP_BENCH=$(1) -DVUP_WERROR=$(1) -- $(CMAKE_ARGS)

build:
	@scripts/install-deps build
	@$(call configure,ON)
	@cmake --build $(BUILD) -j $(JOBS)

# The sources' layout, every tier (unit, cli, desktop) in the normal build, then the unit and cli
# tiers under AddressSanitizer and UndefinedBehaviorSanitizer, the thread
# tests under ThreadSanitizer, a packager's Release build (-O3) without a
# warning, and every fuzz target for FUZZ_SECONDS. Here
# a missing test peer (Xvfb, sway, tmux, a shell...) is a failure, not a skip.
test: export VUP_REQUIRE_PEERS ?= 1
test:
	@scripts/install-deps test
	@scripts/format --check
	@$(call configure,ON)
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@scripts/test-sanitizers
	@scripts/test-release
	@scripts/fuzz $(FUZZ_SECONDS)

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

demo:
	@scripts/install-deps demo
	@$(call configure,OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target vup
	@scripts/demo $(BUILD)/vup

bench:
	@scripts/install-deps bench
	@$(call configure,ON)
	@scripts/bench $(BUILD)

# Stripped, as in the Debian package.
install:
	@scripts/install-deps core
	@$(call configure,OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target vup vup_man vup_completions vup_doc
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --strip

# The Debian package, written into $(BUILD).
package:
	@VUP_DEPS_EXTRA="dpkg-dev file" scripts/install-deps core
	@$(call configure,OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target package

# clang-format over the sources (make test checks the layout).
format:
	@scripts/format

# Each fuzz target for FUZZ_SECONDS seconds (clang, libFuzzer, ASan+UBSan).
fuzz:
	@scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
