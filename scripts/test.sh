#!/usr/bin/env bash
# Builds and runs every test: the format check, the sanitizer build, the main
# build with warnings as errors, then each fuzz target for a bounded time.
# Ends with the fuzz stage's count.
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

echo "== Fuzzing: each libFuzzer target for 20 s from its seed corpus"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The corpus grows while fuzzing and a failure leaves its input: both in a
# folder of their own, so the checkout stays as it is. In memory if it can
# be, as the targets' own files (TMPDIR) are rewritten for every input.
fuzzwork=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$fuzzwork"' EXIT
passed=0
failed=0
for target in build-fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "$fuzzwork/$name"
  cp -R "tests/fuzz/corpus/$name/." "$fuzzwork/$name/"
  if TMPDIR="$fuzzwork" UBSAN_OPTIONS=print_stacktrace=1 "$target" -max_total_time=20 -timeout=10 \
    -artifact_prefix="$fuzzwork/$name-" "$fuzzwork/$name" >"$fuzzwork/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "$name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$fuzzwork/$name.log" | tail -n 1)"
  else
    failed=$((failed + 1))
    tail -n 60 "$fuzzwork/$name.log"
    for input in "$fuzzwork/$name"-*; do
      if [ -f "$input" ]; then
        echo "$name failed on this input (base64): $(base64 -w0 "$input")"
      fi
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
