#!/usr/bin/env bash
# Installs, builds and starts the event service in a sandbox camera root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)" --target eventservice >/dev/null

root=${CAMERA_ROOT:-$top/sandbox}
mkdir -p "$root/var/run"
export CAMERA_ROOT=$root
echo "eventservice: socket $root/var/run/onvifevt.sck (Ctrl-C stops it)"
exec build/normal/eventservice/eventservice
