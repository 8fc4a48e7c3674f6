#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice,
# a normal build (followed by a two-minute soak of the whole camera) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build,
# and cross-builds for the camera's 32-bit ARM, whose unit tests run under
# qemu-arm; the end-to-end tests and the box test then run once more against
# the ARM programs; last the libFuzzer programs are built with clang and replay
# their corpora. No build may print a warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
jobs=$(nproc)

# Configures build/NAME with the given cmake settings and builds it (only
# TARGET when given); a failed build or any warning or note in its log fails.
build_checked() {
  local name=$1 target=$2; shift 2
  local dir="build/$name"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" ${target:+--target "$target"} >"$dir/build.log" 2>&1; then
    grep -vE '^\[ *[0-9]+%\]' "$dir/build.log" | tail -n 80
    echo "== $name build failed"
    return 1
  fi
  if grep -qE 'warning:|note:' "$dir/build.log"; then
    grep -E 'warning:|note:' "$dir/build.log" | head -n 40
    echo "== $name build printed warnings"
    return 1
  fi
}

run_suite() {
  local name=$1; shift
  echo "== $name build"
  build_checked "$name" "" "$@" || return 1
  echo "== $name tests"
  (cd "build/$name" && ctest --output-on-failure -j"$jobs")
}

# The libFuzzer programs (clang, ASan + UBSan): only the fuzz targets and
# what they need are built, then each runs once over its corpus and
# regression files (a replay, not a campaign).
run_fuzz() {
  echo "== fuzz build"
  build_checked fuzz fuzz_targets -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCAMERA_FUZZ=ON -DCAMERA_BENCHMARKS=OFF || return 1
  echo "== fuzz replays"
  (cd build/fuzz && ctest --output-on-failure -j"$jobs" -L fuzz)
}

# Stripped sizes of the armhf deliverables against the camera's flash budget.
report_sizes() {
  local dir=build/armhf result=0 file budget size
  echo "== armhf stripped sizes"
  while read -r file budget; do
    arm-linux-gnueabihf-strip -o "$dir/stripped.tmp" "$dir/$file"
    size=$(stat -c %s "$dir/stripped.tmp")
    printf '%-28s %9d bytes  (budget %d)\n' "$(basename "$file")" "$size" "$budget"
    ((size <= budget)) || { echo "   over budget"; result=1; }
  done <<'LIST'
eventservice/eventservice 2000000
paramgate/libparamgate.so 1000000
diskwarden/diskwarden 500000
LIST
  rm -f "$dir/stripped.tmp"
  return "$result"
}

# The host build's end-to-end test programs, starting the armhf programs under
# qemu-arm instead of the host's (each test harness reads these variables).
run_arm_e2e() {
  local arm=$top/build/armhf start=$SECONDS result=0
  echo "== armhf programs under the end-to-end tests"
  (cd build/normal && CAMERA_TEST_WRAPPER=qemu-arm \
    EVENTSERVICE_BIN="$arm/eventservice/eventservice" \
    PARAMGATE_BIN="$arm/paramgate/paramgate" \
    DISKWARDEN_BIN="$arm/diskwarden/diskwarden" \
    SYSMSG_SEND_BIN="$arm/platform/sysmsg/sysmsg-send" \
    ctest --output-on-failure --no-tests=error -j"$jobs" \
      -R '^(eventservice|paramgate|diskwarden)_e2e_tests\.') || result=1
  echo "== armhf end-to-end tests: $((SECONDS - start)) s"
  return "$result"
}

# The whole camera box once, its programs the armhf build's under qemu-arm.
run_box_arm() {
  local start=$SECONDS result=0
  echo "== box end to end with the armhf build"
  # A box test that ignored the wrapper would run the host build and pass.
  if ! grep -qw BOX_WRAPPER box/tests/box_e2e.sh; then
    echo "== box test cannot run another build: box/tests/box_e2e.sh reads no BOX_WRAPPER"
    return 1
  fi
  BOX_WRAPPER=qemu-arm box/tests/box_e2e.sh "$top" "$top/build/armhf" || result=1
  echo "== armhf box: $((SECONDS - start)) s"
  return "$result"
}

# Two minutes of the whole camera under a day's load, compressed, with the
# host build's programs (scripts/soak.sh; its report in soak-report/).
run_soak() {
  local start=$SECONDS result=0
  echo "== soak of the host build (2 minutes)"
  ./scripts/soak.sh 2 || result=1
  echo "== soak: $((SECONDS - start)) s"
  return "$result"
}

# Lists every sanitizer log in the folder with its size and content. A log
# with a report fails the run; an empty one (a process killed between the
# sanitizer opening its log and writing to it) is named but does not.
check_reports() {
  local dir=$1 result=0 file size
  compgen -G "$dir/*" >/dev/null || return 0
  echo "== sanitizer reports"
  for file in "$dir"/*; do
    size=$(stat -c %s "$file")
    if [ "$size" -eq 0 ]; then
      echo "empty sanitizer log $(basename "$file")"
      continue
    fi
    echo "-- $(basename "$file") ($size bytes)"
    cat "$file"
    result=1
  done
  return "$result"
}

status=0
if run_suite normal; then
  run_soak || status=1
else
  status=1
fi
if run_suite armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake; then
  report_sizes || status=1
  # The test programs and the box tools come from the host build.
  run_arm_e2e || status=1
  run_box_arm || status=1
else
  status=1
fi

# Sanitizer reports of the test programs and of every program they start
# land in one folder; a non-empty report fails the run.
reports="$top/build/sanitize-reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
run_suite sanitize -DCAMERA_SANITIZE=ON -DCAMERA_BENCHMARKS=OFF || status=1
run_fuzz || status=1
check_reports "$reports" || status=1

if [ "$status" -eq 0 ]; then echo "== all tests passed in the normal, sanitizer, armhf and fuzz builds"; else echo "== FAILED"; fi
exit "$status"
