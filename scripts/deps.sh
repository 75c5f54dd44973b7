#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# The one list of packages lives here, in two parts:
#   bash scripts/deps.sh run   what run.sh needs: build and run the window,
#                              vantrelo-relay and the virtual relay box
#   bash scripts/deps.sh       that and what the tests need besides (test.sh)
set -euo pipefail

# Building and running. The default preset configures the tests too, so
# their headers belong here; xvfb and xauth run the windows where there is
# no display, and the CJK face draws their texts.
RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev
  libtomlplusplus-dev libmosquitto-dev libssl-dev libsodium-dev libnova-dev libical-dev
  xvfb xauth
  fonts-wqy-microhei
)

# Testing, besides the above.
TEST_PACKAGES=(
  googletest
  clang-format
  clang libclang-rt-14-dev
  locales tzdata
  dpkg-dev file systemd
  xdotool x11-utils xrestop imagemagick
  qemu-system-x86 busybox-static cpio xz-utils zstd
  mosquitto rabbitmq-server openssl
  chromium chromium-driver python3 python3-selenium curl
)

case "${1:-all}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all | test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: bash scripts/deps.sh [run|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
