#!/usr/bin/env bash
# Builds and runs every test: the format check, the sanitizer build, the main
# build with warnings as errors, its cluster tests, then each fuzz target for
# a bounded time. Says how long each stage took and ends with one line that
# counts the tests of every stage: "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."

# What was there before, so only what this run makes is removed or flagged.
tmp_before=$(ls -A /tmp | sort)
made_run_dir=0
if [ ! -e /run/vantrelo ]; then
  made_run_dir=1
fi

passed=0
failed=0
stage=""
begin() {
  stage=$1
  stage_start=$SECONDS
  echo "== $stage"
}
end() {
  echo "-- $stage: $((SECONDS - stage_start)) s${1:+, $1}"
  stage=""
}

run=""
fuzzwork=""
cleanup() {
  status=$?
  if [ "$status" -ne 0 ] && [ -n "$stage" ]; then
    echo "stopped in stage \"$stage\" after $((SECONDS - stage_start)) s" >&2
  fi
  rm -rf ${run:+"$run"} ${fuzzwork:+"$fuzzwork"}
  if [ "$made_run_dir" -eq 1 ] && [ -d /run/vantrelo ]; then
    rmdir /run/vantrelo 2>/dev/null || true
  fi
}
trap cleanup EXIT

begin "Debian packages"
bash scripts/deps.sh all
end

# Temporary files go to folders of this run, one for each test stage and
# one for the rest, so that what the tests leave behind is told apart from
# other programs' files in /tmp, and the stage that left it is named. A short
# name: the tests' sockets are made in TMPDIR, and their paths are limited.
# Open to all as /tmp is: a test may hand its files to a service's own user.
run=$(mktemp -d /tmp/vt-XXXXXX)
chmod 755 "$run"
mkdir -m 755 "$run/build"
export TMPDIR="$run/build"

# run_ctest NAME ARGS...: runs ctest ARGS with a TMPDIR of the stage's
# own, adds its tests to the counts and reports them, from ctest's JUnit file.
run_ctest() {
  local xml="$run/junit-$1.xml" status=0 head="" total fail skip
  mkdir -m 755 "$run/$1"
  TMPDIR="$run/$1" ctest "${@:2}" --output-junit "$xml" || status=$?
  if [ -f "$xml" ]; then
    head=$(tr '\n' ' ' <"$xml" | grep -o '<testsuite[[:space:]][^>]*>' | head -n 1 || true)
  fi
  total=$(attr tests "$head")
  fail=$(attr failures "$head")
  skip=$(($(attr skipped "$head") + $(attr disabled "$head")))
  # ctest failed without naming a failed test (it could not run them).
  if [ "$status" -ne 0 ] && [ "$fail" -eq 0 ]; then
    fail=1
  fi
  local ok=$((total - fail - skip))
  if [ "$ok" -lt 0 ]; then
    ok=0
  fi
  passed=$((passed + ok))
  failed=$((failed + fail))
  end "$ok passed, $fail failed$([ "$skip" -eq 0 ] || echo ", $skip not run")"
}
# attr NAME TAG: the number in NAME="..." of TAG, 0 without one.
attr() {
  local n
  n=$(grep -o "[[:space:]]$1=\"[0-9]*\"" <<<"$2" | tr -dc 0-9 || true)
  echo "${n:-0}"
}

begin "clang-format"
find src tests bench -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 |
  sort -z | xargs -0 clang-format --dry-run --Werror
end

begin "AddressSanitizer and UndefinedBehaviorSanitizer: build"
cmake --preset asan >/dev/null
cmake --build --preset asan
end
begin "AddressSanitizer and UndefinedBehaviorSanitizer: tests"
# The cluster tests are long: they run once, in a stage of their own.
run_ctest asan --preset asan -j2 -LE cluster

begin "Warnings as errors: build"
cmake --preset ci >/dev/null
cmake --build --preset ci
end
begin "Warnings as errors: tests"
run_ctest ci --preset ci -j2 -LE cluster

begin "Cluster tests (warnings-as-errors build)"
run_ctest cluster --preset ci -L cluster --timeout 900 --no-tests=ignore

begin "Fuzzing: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
end
begin "Fuzzing: each libFuzzer target for 20 s from its seed corpus"
# The corpus grows while fuzzing and a failure leaves its input: both in a
# folder of their own, so the checkout stays as it is. In memory if it can
# be, as the targets' own files (TMPDIR) are rewritten for every input.
fuzzwork=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
fuzz_passed=0
fuzz_failed=0
for target in build-fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "$fuzzwork/$name"
  cp -R "tests/fuzz/corpus/$name/." "$fuzzwork/$name/"
  if TMPDIR="$fuzzwork" UBSAN_OPTIONS=print_stacktrace=1 "$target" -max_total_time=20 -timeout=10 \
    -artifact_prefix="$fuzzwork/$name-" "$fuzzwork/$name" >"$fuzzwork/$name.log" 2>&1; then
    fuzz_passed=$((fuzz_passed + 1))
    echo "$name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$fuzzwork/$name.log" | tail -n 1)"
  else
    fuzz_failed=$((fuzz_failed + 1))
    tail -n 60 "$fuzzwork/$name.log"
    for input in "$fuzzwork/$name"-*; do
      if [ -f "$input" ]; then
        echo "$name failed on this input (base64): $(base64 -w0 "$input")"
      fi
    done
  fi
done
passed=$((passed + fuzz_passed))
failed=$((failed + fuzz_failed))
end "$fuzz_passed passed, $fuzz_failed failed"

# What the tests left behind is shown, not counted: the line below counts
# tests. The run's own folders sort it by stage; an empty /run/vantrelo
# that this run made goes.
left=$(find "$run" -mindepth 2 -maxdepth 2 -printf '%P\n' | sort)
if [ "$made_run_dir" -eq 1 ] && [ -d /run/vantrelo ] && ! rmdir /run/vantrelo 2>/dev/null; then
  left+=$'\n'"/run/vantrelo: $(ls -A /run/vantrelo | tr '\n' ' ')"
fi
if [ -n "$left" ]; then
  echo "Left behind by the tests (STAGE/NAME in their TMPDIR, or in /run):"
  echo "$left" | sed '/^$/d; s/^/  /'
fi
# Other programs of the machine write to /tmp too.
new=$(comm -13 <(echo "$tmp_before") <(ls -A /tmp | sort) | grep -vxF "$(basename "$run")" || true)
if [ -n "$new" ]; then
  echo "New in /tmp since this run began (its tests' or another program's):"
  echo "$new" | sed 's/^/  /'
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
