#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages.
# Quiet and quick when everything is already installed.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev
  libhttp-parser-dev libexpat1-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl lighttpd iproute2 libxml2-utils procps psmisc util-linux
)

# The machine's own Node.js and npm run the ONVIF client test; Debian's when absent.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
