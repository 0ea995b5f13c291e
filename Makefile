# Front for the CMake build. `make test` and `make demo` do all set-up on a
# fresh Debian machine (missing packages are installed first).
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-unit demo bench install clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

FUZZ_SECONDS ?= 60

# Every tier (unit, cli, desktop) in the normal build, then the unit and cli
# tiers under AddressSanitizer and UndefinedBehaviorSanitizer, the thread
# tests under ThreadSanitizer, and every fuzz target for FUZZ_SECONDS.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@scripts/test-sanitizers
	@scripts/fuzz $(FUZZ_SECONDS)

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vup
	@scripts/demo $(BUILD)/vup

bench: build
	@scripts/bench $(BUILD)

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vup vup_man vup_completions
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# The Debian package, written into $(BUILD).
.PHONY: package
package: build
	@cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD)

# Each fuzz target for FUZZ_SECONDS seconds (clang, libFuzzer, ASan+UBSan).
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz:
	@scripts/fuzz $(FUZZ_SECONDS)
