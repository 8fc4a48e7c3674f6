#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
jobs=$(nproc)

run_suite() {
  local name=$1; shift
  local dir="build/$name"
  echo "== $name build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    grep -vE '^\[ *[0-9]+%\]' "$dir/build.log" | tail -n 80
    echo "== $name build failed"
    return 1
  fi
  echo "== $name tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

status=0
run_suite normal || status=1

# Sanitizer reports of the test programs and of every program they start
# land in one folder; any report fails the run.
reports="$top/build/sanitize-reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
run_suite sanitize -DCAMERA_SANITIZE=ON -DCAMERA_BENCHMARKS=OFF || status=1
if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports"
  cat "$reports"/*
  status=1
fi

if [ "$status" -eq 0 ]; then echo "== all tests passed in both builds"; else echo "== FAILED"; fi
exit "$status"
