#!/usr/bin/env bash
# Builds and runs every test: the format check, the sanitizer build, then the
# main build with warnings as errors. Ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

echo "== clang-format"
git ls-files -co --exclude-standard -- 'src/*' 'tests/*' 'bench/*' |
  grep -E '\.(c|cpp|h)$' | xargs clang-format --dry-run --Werror

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j2

echo "== Build with warnings as errors"
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j2
