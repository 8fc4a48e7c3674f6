#!/usr/bin/env bash
# The run command's package list holds nothing that only the tests or the
# armhf cross build need, and the test list holds all of it.
#
#   setup_lists.sh SOURCE_DIR
set -uo pipefail
setup=$1/scripts/setup.sh
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

run=$("$setup" --list run) || fail "--list run"
test=$("$setup" --list test) || fail "--list test"
[ -n "$run" ] || fail "empty run list"
while read -r p; do
  case "$p" in
    *:armhf | *arm-linux* | qemu* | libgtest* | libgmock* | libbenchmark* | nodejs | npm | libxml2-utils)
      fail "the run list installs $p" ;;
  esac
done <<<"$run"
while read -r p; do
  grep -qxF -- "$p" <<<"$test" || fail "the test list lacks $p"
done <<<"$run"
for p in g++-arm-linux-gnueabihf qemu-user libgtest-dev libboost-dev:armhf; do
  grep -qxF -- "$p" <<<"$test" || fail "the test list lacks $p"
done
"$setup" --list other >/dev/null 2>&1 && fail "an unknown purpose is accepted"
((failures)) && exit 1
echo "package lists: 1 passed, 0 failed"
