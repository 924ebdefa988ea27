#!/usr/bin/env bash
# Runs the whole test suite of BUILD_DIR with ctest and fails when a test left something
# behind: a process started during the run that outlives it (found by the run's tag, which
# every process of the run inherits in its environment), or anything a test program's
# guardian had to end or remove after it (tests/support/TestMain.cpp). What outlived the run
# is listed and ended. Each test that passed only when run again is listed at the end with the
# output of its first failed run.
#
# Usage: scripts/run-tests.sh BUILD_DIR JOBS [ctest arguments...]
set -uo pipefail
build=$1 jobs=$2
shift 2
tag="zq-run-$$-$(date +%s)"
leaks=$(mktemp /tmp/zq_leaks.XXXXXX)
trap 'rm -f "$leaks"' EXIT

# Each test program's guardian ends it a little before ctest would, so that it can still
# clean up after it. A failed test is run again (up to three runs in all) so that one run of
# a loaded machine does not fail the suite, but every test that needed another run is listed
# at the end with its first failure: each is a fault to chase, in the code or in the test.
(cd "$build" && ZQ_TEST_RUN=$tag ZQ_TEST_LEAKS=$leaks ZQ_TEST_DEADLINE_S=580 \
  ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:3 "$@")
status=$?

# ctest's log of the run holds every run of every test, in order.
log=$build/Testing/Temporary/LastTest.log
retried=$build/Testing/Temporary/Retried.log
rm -f -- "$retried"
if [[ -f $log ]]; then
  awk '
    function flush() {
      if (name == "") return
      if (status != "Test Passed.") {
        # Joined only here: appending every line of each test output to one string
        # takes minutes over the log of a whole run.
        if (!(name in first)) {
          out = ""
          for (k = 1; k <= nl; ++k) out = out buf[k] "\n"
          first[name] = out; how[name] = status
        }
      } else if ((name in first) && !(name in listed)) {
        listed[name] = 1
        order[++n] = name
      }
      name = ""
    }
    !inOut && /^[0-9]+\/[0-9]+ Test: / {
      flush(); name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); nl = 0; status = ""; next
    }
    name != "" && !inOut && /^Output:$/ { inOut = 1; rule = 1; next }
    inOut && rule { rule = 0; next }
    inOut && /^<end of output>$/ { inOut = 0; next }
    inOut { buf[++nl] = $0; next }
    name != "" && status == "" && /^Test / && !/^Test time/ { status = $0 }
    END {
      flush()
      for (i = 1; i <= n; ++i)
        printf "==== %s passed only when run again; its first run (%s):\n%s==== end of %s\n", order[i], how[order[i]], first[order[i]], order[i]
    }' "$log" >"$retried"
  if [[ -s $retried ]]; then
    echo "These tests failed and passed only when run again (a fault to chase in each; also in $retried):" >&2
    cat "$retried" >&2
    echo "Tests that passed only when run again:" >&2
    grep '^==== .* passed only when run again' "$retried" | sed 's/^==== \(.*\) passed only when run again.*/  \1/' >&2
  else
    echo "No test needed to be run again."
  fi
fi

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
