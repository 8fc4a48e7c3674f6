#!/bin/sh
# Runs a libFuzzer program once over every file of the given folders (a
# replay, not a campaign): given files, libFuzzer runs each and exits.
set -eu
bin=$1
shift
files=$(find "$@" -type f ! -name '.*' 2>/dev/null | sort)
[ -n "$files" ] || { echo "no inputs in $*"; exit 1; }
# shellcheck disable=SC2086
exec "$bin" -runs=1 $files
