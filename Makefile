# make run   — set up this machine for running, build the program, start Brivex
# make test  — set up this machine, build, run every test
# make fuzz  — build the fuzz targets (clang), run each for FUZZ_SECONDS
# make package — the release build's installer program and the package it carries
# make soak  — the long soak under AddressSanitizer, 1,000 kills per written file
.PHONY: setup setup-run configure build run test test-main test-asan test-fuzz fuzz fuzz-build \
        package test-tsan tidy format clean soak

# The machine's cores decide every figure of parallelism:
#   BUILD_JOBS  compile jobs, one per core and one more for the moments a job waits on I/O
#   JOBS        tests side by side, two per core and at most eight: many of them start sshd,
#               shells and windows, and on a small machine more at once only makes them wait
#               on each other
NPROC := $(shell nproc)
BUILD_JOBS ?= $(shell echo $$(( $(NPROC) + 1 )))
JOBS ?= $(shell n=$$(( $(NPROC) * 2 )); [ $$n -gt 8 ] && n=8; echo $$n)

# Each phase of `make test` says how long it took, and the last one lists them all.
PHASE = tools/phase.sh

# `make test` gives its passes' tests a temporary folder of the run's own (TEST_TMP, their
# TMPDIR), so that its last step finds what they left behind, whatever else runs here.
CTEST = $(if $(TEST_TMP),env TMPDIR=$(TEST_TMP)) ctest

setup:
ifndef SETUP_DONE
	@$(PHASE) setup bash tools/setup.sh test
endif

setup-run:
	@bash tools/setup.sh run

configure: setup
	@cmake --preset default >/dev/null

# Every target of the plain tree, for working on the code.
build: configure
	@cmake --build --preset default --parallel $(BUILD_JOBS)

run: setup-run
	@cmake --preset release >/dev/null
	@cmake --build --preset release --parallel $(BUILD_JOBS)
	@./build/release/brivex

# The plain tree: the program, the installer program and the package, driven end to end.
test-main: configure
	@$(PHASE) build-plain cmake --build --preset plain --parallel $(BUILD_JOBS)
	@$(PHASE) test-plain $(CTEST) --preset plain --parallel $(JOBS)

# Every unit suite under AddressSanitizer and UndefinedBehaviorSanitizer; the pages and the
# package come from the plain tree.
test-asan: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset plain --parallel $(BUILD_JOBS) --target brivex_package
	@cmake --preset asan >/dev/null
	@$(PHASE) build-asan cmake --build --preset asan --parallel $(BUILD_JOBS)
	@$(PHASE) test-asan $(CTEST) --preset asan --parallel $(JOBS)

# The fuzz targets: `make fuzz` searches each for FUZZ_SECONDS; the pass of `make test`
# replays every kept input and searches each target for FUZZ_TEST_SECONDS.
FUZZ_SECONDS ?= 180
FUZZ_TEST_SECONDS ?= 5

fuzz-build: setup
	@cmake --preset fuzz >/dev/null
	@$(PHASE) build-fuzz cmake --build --preset fuzz --parallel $(BUILD_JOBS)

fuzz: fuzz-build
	@bash fuzz/run.sh fuzz $(FUZZ_SECONDS)

# The tests labelled soak: the soak itself, minutes under AddressSanitizer and LeakSanitizer,
# and 1,000 kills of each file's writer in the plain build.
soak: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default --parallel $(BUILD_JOBS) --target crash_safety_tests brivex_package
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan --parallel $(BUILD_JOBS)
	@ctest --test-dir build/asan -L soak --output-on-failure
	@ctest --test-dir build/default -L soak --output-on-failure

test-fuzz: fuzz-build
	@$(PHASE) test-fuzz bash fuzz/run.sh test $(FUZZ_TEST_SECONDS)

package: setup-run
	@cmake --preset release >/dev/null
	@cmake --build --preset release --parallel $(BUILD_JOBS) --target brivex-setup
	@ls -1 build/release/brivex-setup build/release/brivex-*-setup.sh

# ThreadSanitizer over the suites of the threads: the runtime and its queues, the page's
# main-thread queue, approvals, the HTTP server, the SSH session thread. Their programs are
# declared with TSAN (tests/<folder>/CMakeLists.txt): the tree builds them (thread_tests) and
# its test preset runs their label, "tsan".
# die_after_fork=0 (CMakePresets.json): GoogleTest's death tests fork a process that already
# runs the runtime's threads, and the child starts one more before it dies as the test
# expects; TSan refuses that by default, although the child only ends.
test-tsan: setup
	@cmake --preset tsan >/dev/null
	@$(PHASE) build-tsan cmake --build --preset tsan --parallel $(BUILD_JOBS)
	@$(PHASE) test-tsan $(CTEST) --preset tsan --parallel $(JOBS)

# clang-tidy (.clang-tidy) over the program's sources, in parallel: its own compile database,
# one unity batch a library, so that each library's headers are read and checked once.
tidy: setup
	@cmake --preset tidy >/dev/null
	@$(PHASE) tidy tools/run_tidy.sh build/tidy

# The static checks first (clang-tidy, then ctest with the format, layers and page checks
# beside the end-to-end suites), then the sanitizer passes and the fuzz pass, in that order;
# the first pass that fails ends the run. Last, also after a failed pass, the check that the
# tests left no process and no temporary folder behind, and the report: every phase's time,
# then each pass passed, failed (with the cases that failed) or not run.
PASSES := tidy test-main test-asan test-tsan test-fuzz
test:
	@$(PHASE) --reset
	@rm -f build/passes.txt build/*/Testing/Temporary/LastTestsFailed*.log build/fuzz/failed.txt
	@status=0; $(PHASE) setup bash tools/setup.sh test || status=1; \
	  run=$$(mktemp -d /tmp/brivex-run-XXXXXX); \
	  for pass in $(PASSES); do \
	    [ $$status -eq 0 ] || break; \
	    $(MAKE) --no-print-directory SETUP_DONE=1 TEST_TMP=$$run $$pass || status=1; \
	    echo "$$pass $$status" >>build/passes.txt; \
	  done; \
	  $(PHASE) leftovers tools/check_leftovers.sh $$run || status=1; \
	  tools/test_report.sh $(PASSES); exit $$status

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
