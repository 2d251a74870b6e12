# make run   — set up this machine, build, start Brivex
# make test  — set up this machine, build, run every test
# make fuzz  — build the fuzz targets (clang), run each for FUZZ_SECONDS
# make package — the release build's installer program and the package it carries
# make soak  — the long soak under AddressSanitizer, 1,000 kills per written file
.PHONY: setup configure build run test test-main test-asan test-fuzz fuzz fuzz-build package test-tsan tidy format clean soak

# Tests run side by side, two per core and at most eight: many of them start sshd, shells
# and windows, and on a small machine more at once only makes them wait on each other.
JOBS ?= $(shell n=$$(( $$(nproc) * 2 )); [ $$n -gt 8 ] && n=8; echo $$n)

setup:
	@bash tools/setup.sh

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default

run: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@./build/release/brivex

test-main: build
	@ctest --preset default --parallel $(JOBS)

test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan --parallel $(JOBS)

# The fuzz targets: `make fuzz` searches each for FUZZ_SECONDS; the pass of `make test`
# replays every kept input and searches each target for FUZZ_TEST_SECONDS.
FUZZ_SECONDS ?= 180
FUZZ_TEST_SECONDS ?= 5

fuzz-build: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

fuzz: fuzz-build
	@bash fuzz/run.sh fuzz $(FUZZ_SECONDS)

# The tests labelled soak: the soak itself, minutes under AddressSanitizer and LeakSanitizer,
# and 1,000 kills of each file's writer in the plain build.
soak: build
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --test-dir build/asan -L soak --output-on-failure
	@ctest --test-dir build/default -L soak --output-on-failure

test-fuzz: fuzz-build
	@bash fuzz/run.sh test $(FUZZ_TEST_SECONDS)

package: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target brivex-setup
	@ls -1 build/release/brivex-setup build/release/brivex-*-setup.sh

# ThreadSanitizer over the suites of the threads: the runtime and its queues, the page's
# main-thread queue, approvals, the HTTP server, the SSH session thread.
# die_after_fork=0 (CMakePresets.json): GoogleTest's death tests fork a process that already
# runs the runtime's threads, and the child starts one more before it dies as the test
# expects; TSan refuses that by default, although the child only ends.
test-tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan --parallel $(JOBS)

# clang-tidy (.clang-tidy) over the program's sources, in parallel.
tidy: build
	@tools/run_tidy.sh build/default

# The static checks first (clang-tidy after the build, then ctest with the format, layers and
# page checks), then the sanitizer passes.
test: tidy test-main test-asan test-tsan test-fuzz

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
