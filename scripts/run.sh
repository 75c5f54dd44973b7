#!/usr/bin/env bash
# Builds the program and runs it against the virtual relay box.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset default >/dev/null
# Only what runs here: the test command builds the rest.
cmake --build --preset default --target vantrelo relaybox winio

export WINIO_BACKEND=sim
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing will be visible)." >&2
  exec xvfb-run -a "$0" "$@"
fi

build/bin/relaybox &
box=$!
build/bin/vantrelo || echo "vantrelo ended with status $?" >&2
echo "The virtual relay box keeps its relays as latched; close its window to finish." >&2
wait "$box"
