#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages: the host
# build's, and the cross build's for the camera's 32-bit ARM (armhf).
# Quiet and quick when everything is already installed.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libboost-dev libboost-system-dev
  libhttp-parser-dev libexpat1-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl lighttpd iproute2 libxml2-utils procps psmisc util-linux
  # clang and its runtime with libFuzzer, for the fuzz targets.
  clang libclang-rt-14-dev
  # Cross compiler and the user-mode emulator that runs the armhf tests.
  g++-arm-linux-gnueabihf qemu-user
)

# The armhf builds of the libraries, beside the host's (dpkg multiarch). The
# armhf http-parser -dev package conflicts with the host's; the runtime
# library is all the cross build needs from it.
ARMHF_PACKAGES=(
  libboost-dev libboost-system-dev
  libhttp-parser2.9 libexpat1-dev libpugixml-dev
  libgtest-dev libgmock-dev
)

# The machine's own Node.js and npm run the ONVIF client test; Debian's when absent.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${ARMHF_PACKAGES[@]}"; do
  installed "$p:armhf" || missing+=("$p:armhf")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
