# make run   — set up this machine, build, start Brivex
# make test  — set up this machine, build, run every test
.PHONY: setup configure build run test test-main test-asan format clean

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
	@ctest --preset default

test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

test: test-main test-asan

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
