#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# The one list of packages lives here; run.sh and test.sh call this first.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev googletest
  clang-format
  clang libclang-rt-14-dev
  locales tzdata
  dpkg-dev file systemd
  xvfb xauth xdotool x11-utils xrestop imagemagick
  fonts-wqy-microhei
  qemu-system-x86 busybox-static cpio xz-utils zstd
  libtomlplusplus-dev libmosquitto-dev mosquitto rabbitmq-server openssl libssl-dev libsodium-dev libnova-dev
  chromium chromium-driver python3 python3-selenium curl
)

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
