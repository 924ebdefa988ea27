#!/usr/bin/env bash
# Starts and stops a one-machine cluster ROUNDS times while busy loops keep the machine loaded,
# and tells how long each start took to be ready (zq_cluster_start's readiness wait). A check
# of that wait's bound under load, run by hand (not a test); run as root.
#
# Usage: scripts/ready-under-load.sh [BUILD] [ROUNDS] [LOAD]
#   BUILD   the build tree (build-release)
#   ROUNDS  cluster starts (8)
#   LOAD    the load average to reach: busy loops are added until that many run besides what
#           the machine already runs (50)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
rounds=${2:-8}
load=${3:-50}
[[ $(id -u) == 0 ]] || { echo "run as root" >&2; exit 1; }
# shellcheck source=one-machine.sh
source "$root/scripts/one-machine.sh"

busy=()
work=
finish() {
  [[ -n $work ]] && zq_cluster_cleanup "$work"
  # Only the loops this script started.
  ((${#busy[@]})) && kill "${busy[@]}" 2>/dev/null
  wait 2>/dev/null || true
}
trap finish EXIT

now=$(awk '{printf "%d", $1}' /proc/loadavg)
loops=$((load > now ? load - now : 0))
echo "load $(cut -d' ' -f1 /proc/loadavg); starting $loops busy loops"
for _ in $(seq "$loops"); do
  (while :; do :; done) &
  busy+=($!)
done
# The load average follows in about a minute.
sleep 60

failed=0
for i in $(seq "$rounds"); do
  work=$(mktemp -d /tmp/zorq-ready.XXXXXX)
  zq_cluster_config "$work" "$build"
  t0=$SECONDS
  if zq_cluster_start "$work" "$build"; then
    echo "round $i: ready after $((SECONDS - t0)) s at load $(cut -d' ' -f1 /proc/loadavg)"
  else
    echo "round $i: NOT ready after $((SECONDS - t0)) s at load $(cut -d' ' -f1 /proc/loadavg)"
    failed=$((failed + 1))
  fi
  zq_cluster_stop "$work" "$build" || true
  zq_cluster_cleanup "$work"
  work=
done
echo "$failed of $rounds starts failed"
((failed == 0))
