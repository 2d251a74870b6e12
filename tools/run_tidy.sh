#!/bin/bash
# clang-tidy (the checks of .clang-tidy) over every program source in compile_commands.json
# of BUILD (default: build/default), in parallel. Fails on any finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/default}"
jobs="${TIDY_JOBS:-$(nproc)}"
# The program's own sources; the generated asset table is data, the tests follow the
# program's rules by review.
run-clang-tidy-14 -quiet -p "$build" -j "$jobs" "^$root/src/(?!app/embedded_assets).*\\.cpp$" \
  > "$build/clang-tidy.log" 2>&1 || true
if grep -E "(warning|error): " "$build/clang-tidy.log" | grep -v "^Suppressed\|warnings generated" >/dev/null; then
  grep -E -A3 "(warning|error): " "$build/clang-tidy.log" | head -200
  echo "clang-tidy: findings (whole log: $build/clang-tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: clean"
