# make run   — set up this machine, build, start Brivex
# make test  — set up this machine, build, run every test
.PHONY: setup configure build run test test-unit test-asan format clean

setup:
	@bash tools/setup.sh

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default

run: build
	@echo "Brivex has no window yet: the build is done and there is nothing to start."

test-unit: build
	@ctest --preset default

test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

test: test-unit test-asan

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
