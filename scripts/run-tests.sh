#!/usr/bin/env bash
# Runs the whole test suite of BUILD_DIR with ctest and fails when a test left something
# behind: a process started during the run that outlives it (found by the run's tag, which
# every process of the run inherits in its environment), or anything a test program's
# guardian had to end or remove after it (tests/support/TestMain.cpp). What outlived the run
# is listed and ended.
#
# Usage: scripts/run-tests.sh BUILD_DIR JOBS [ctest arguments...]
set -uo pipefail
build=$1 jobs=$2
shift 2
tag="zq-run-$$-$(date +%s)"
leaks=$(mktemp /tmp/zq_leaks.XXXXXX)
trap 'rm -f "$leaks"' EXIT

# Each test program's guardian ends it a little before ctest would, so that it can still
# clean up after it.
(cd "$build" && ZQ_TEST_RUN=$tag ZQ_TEST_LEAKS=$leaks ZQ_TEST_DEADLINE_S=580 \
  ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:3 "$@")
status=$?

# A guardian that was itself killed left its list of what to remove: removed here.
for list in /tmp/zq_guard_"${tag}"_*; do
  [[ -e $list ]] || continue
  while read -r kind what; do
    case $kind in
      dir) [[ $what == /tmp/* && -d $what ]] && rm -rf -- "$what" && echo "  directory $what" >>"$leaks" ;;
      netns) [[ -e /run/netns/$what ]] && ip netns delete "$what" && echo "  network namespace $what" >>"$leaks" ;;
    esac
  done <"$list"
  rm -f -- "$list"
done

# Processes of this run that are still there (zombies are gone with their parent).
left=()
for env in /proc/[0-9]*/environ; do
  pid=${env#/proc/}
  pid=${pid%/environ}
  [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
  if grep -qxzF "ZQ_TEST_RUN=$tag" "$env" 2>/dev/null; then left+=("$pid"); fi
done
if ((${#left[@]})); then
  echo "These processes of the test run outlived it (now killed):" >&2
  for pid in "${left[@]}"; do
    printf '  %s: %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
  done
  kill -9 "${left[@]}" 2>/dev/null || true
  status=1
fi
if [[ -s $leaks ]]; then
  echo "Test programs left these behind (ended or removed after them):" >&2
  cat "$leaks" >&2
  status=1
fi
exit $status
