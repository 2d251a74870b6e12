#!/bin/bash
# clang-tidy (the checks of .clang-tidy) over the program's own sources (src/ and setup/) in
# compile_commands.json of BUILD (default: build/tidy, the `tidy` preset), one instance per
# core. Fails on any finding, and says the CPU time it took. In a tree compiled in unity
# batches the batches are checked, each file of a batch as itself: the headers every file of
# a library includes are then read and matched once for the library, not once a file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/tidy}" && pwd)"
jobs="${TIDY_JOBS:-$(nproc)}"
log="$build/clang-tidy.log"
command -v run-clang-tidy-14 clang-tidy-14 >/dev/null ||
  { echo "clang-tidy: run-clang-tidy-14 or clang-tidy-14 is missing (apt: clang-tidy-14)" >&2; exit 1; }
# The database is the GCC build's: clang 14 needs the source_location shim beside libstdc++
# 12, and does not know every GCC warning. The generated asset tables are data, and so is
# the build's own embedding tool; the tests follow the program's rules by review.
start=$(date +%s)
TIMEFORMAT='%U %S'
cpu=$( { time run-clang-tidy-14 -quiet -p "$build" -j "$jobs" \
  -extra-arg="-include$root/tools/clang14_compat.hpp" -extra-arg=-Wno-unknown-warning-option \
  "^($root/(src|setup)/(?!.*embedded_assets).*\\.cpp|$build/(src|setup)/(?!.*embed_assets\\.dir).*/Unity/unity_[0-9]+_cxx\\.cxx)$" 2>&1 | sed "s/\x1b\[[0-9;]*m//g" >"$log" || true; } 2>&1)
read -r user sys <<<"$cpu"
echo "clang-tidy: $(( $(date +%s) - start )) s wall, $(awk -v u="$user" -v s="$sys" \
  'BEGIN { printf "%.0f", u + s }') s CPU over $jobs jobs"
if grep -E "(warning|error): " "$log" >/dev/null; then
  grep -E -A3 "(warning|error): " "$log" | head -200
  echo "clang-tidy: findings (whole log: $log)" >&2
  exit 1
fi
echo "clang-tidy: clean"
