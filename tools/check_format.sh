#!/bin/bash
# Fails when a C or C++ file of the tree is not as clang-format writes it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 -P "$(nproc)" -n 16 clang-format --dry-run -Werror
