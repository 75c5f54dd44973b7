#!/usr/bin/env bash
# Builds the program and runs it against the virtual relay box.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
cmake --preset default >/dev/null
# Only what runs here: the test command builds the rest.
cmake --build --preset default --target vantrelo relaybox vantrelo-relay winio

export WINIO_BACKEND=sim
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing will be visible)." >&2
  exec xvfb-run -a "$0" "$@"
fi

bin="$PWD/build/bin"
cat >&2 <<EOT
The programs, in $bin: vantrelo (the window), relaybox (the virtual relay box), vantrelo-relay (the tool).
The window holds the box while it is open; close it (the box stays) and try the tool from another shell:
  WINIO_BACKEND=sim $bin/vantrelo-relay on 1 3
  WINIO_BACKEND=sim $bin/vantrelo-relay status
EOT
build/bin/relaybox &
box=$!
build/bin/vantrelo || echo "vantrelo ended with status $?" >&2
echo "The virtual relay box keeps its relays as latched; close its window to finish." >&2
wait "$box"
