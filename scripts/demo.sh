#!/usr/bin/env bash
# Shows what the build has produced so far; becomes the one-machine cluster demo.
set -euo pipefail
build=${1:-build}
echo "== Zorq build in $build"
echo "-- message catalogue:"
ls -l "$build/nls/zorq.cat"
echo "-- test programs:"
find "$build/tests" -maxdepth 3 -type f -name 'test_*' -perm -u+x | sort
echo "-- running the unit tests once:"
(cd "$build" && ctest -j "$(nproc)" 2>&1 | tail -n 3)
