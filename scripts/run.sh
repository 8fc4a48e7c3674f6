#!/usr/bin/env bash
# Installs, builds and runs the camera's services together on this host, in a
# sandbox camera root (./sandbox, or $CAMERA_ROOT). Ctrl-C stops everything.
# Set PORT (default 8080) and ADDR (default 127.0.0.1) for the web server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)" >build/normal/build.log 2>&1 || {
  tail -n 40 build/normal/build.log
  exit 1
}
exec box/camera-box.sh build/normal "${CAMERA_ROOT:-$top/sandbox}" "${ADDR:-127.0.0.1}" "${PORT:-8080}"
