#!/usr/bin/env bash
# Installs what running needs, builds the programs (build/run, no tests) and
# runs the camera's services together on this machine, in a sandbox camera
# root (./sandbox, or $CAMERA_ROOT). Ctrl-C stops everything.
# As root the camera gets a network namespace and an address of its own; see
# box/camera-box.sh for PORT, ADDR, BOX_LINK and BOX_NETNS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh run
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
mkdir -p build/run
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMERA_TESTS=OFF -DCAMERA_BENCHMARKS=OFF "${launcher[@]}" >build/run/configure.log 2>&1 || {
  tail -n 40 build/run/configure.log
  exit 1
}
cmake --build build/run -j"$(nproc)" >build/run/build.log 2>&1 || {
  tail -n 40 build/run/build.log
  exit 1
}
exec box/camera-box.sh build/run "${CAMERA_ROOT:-$top/sandbox}"
