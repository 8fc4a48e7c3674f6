#!/usr/bin/env bash
# Installs what the camera needs from Debian's packages, for one purpose:
#
#   setup.sh run    building the host programs and running the box
#   setup.sh test   everything: the run list, test and benchmark libraries,
#                   the armhf cross build and qemu-arm, the ONVIF client test
#   setup.sh --list run|test   prints the packages of that purpose, installs nothing
#
# Without a purpose it sets up for testing.
# Quiet and quick when everything is already installed.
set -euo pipefail

# One package per line, so that lists merge line by line.
RUN_PACKAGES=(
  g++
  cmake
  make
  pkg-config
  libboost-dev
  libboost-system-dev
  libhttp-parser-dev
  libexpat1-dev
  libpugixml-dev
  lighttpd
  iproute2
  util-linux
  procps
  curl
)

# Beyond running: the test and benchmark libraries, schema validation, the
# ONVIF client test's tools, the cross compiler and the user-mode emulator
# that runs the armhf programs, the soak run's firewall and plotting tools.
TEST_PACKAGES=(
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libxml2-utils
  psmisc
  g++-arm-linux-gnueabihf
  qemu-user
  # clang and its runtime with libFuzzer, for the fuzz targets.
  clang
  libclang-rt-14-dev
  # The soak run: its firewall rule in the camera's namespace, its picture.
  nftables
  gnuplot-nox
)

# The armhf builds of the libraries, beside the host's (dpkg multiarch); test
# only. The armhf http-parser -dev package conflicts with the host's; the
# runtime library is all the cross build needs from it.
ARMHF_PACKAGES=(
  libboost-dev
  libboost-system-dev
  libhttp-parser2.9
  libexpat1-dev
  libpugixml-dev
  libgtest-dev
  libgmock-dev
)

list_only=0
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
purpose=${1:-test}
case "$purpose" in
  run | test) ;;
  *)
    echo "usage: $0 [--list] run|test" >&2
    exit 2
    ;;
esac

wanted=("${RUN_PACKAGES[@]}")
if [ "$purpose" = test ]; then
  wanted+=("${TEST_PACKAGES[@]}")
  for p in "${ARMHF_PACKAGES[@]}"; do wanted+=("$p:armhf"); done
  # The machine's own Node.js and npm run the ONVIF client test; Debian's when absent.
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || wanted+=(nodejs npm)
fi

if ((list_only)); then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root to install: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]}" == *:armhf* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
