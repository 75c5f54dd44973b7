#!/bin/sh
# Runs a test program with a virtual relay box and a trace of its own in a
# fresh private folder, so no run sees a file an earlier run left behind.
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrelo-test.XXXXXX") || exit 1
WINIO_SIM_FILE="$dir/box" WINIO_SIM_TRACE="$dir/trace" "$@"
status=$?
rm -rf "$dir"
exit $status
