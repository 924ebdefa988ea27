#!/usr/bin/env bash
# The job queue daemon's syncs per job, by file (run by hand, not a test; root, strace).
#
# Starts a one-machine cluster (scripts/one-machine.sh), follows every thread of its job queue
# daemon with strace (fdatasync, fsync, syncfs), submits N jobs with zqsubmit from CLIENTS at
# once as nobody, waits for the spool flush (and, with "run", for the jobs' ends), and prints
# each file's syncs per job and their mean time. "held" jobs stay queued (they ask more memory
# than the machine has): the submission's syncs; "run" jobs run /bin/true: a job's whole path.
#
# Usage: bench/submit/syncs.sh [BUILD] [N] [CLIENTS] [held|run] [SCHEDD]
#   SCHEDD  another build's job queue daemon to run instead (for a before and after)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
n=${2:-1000} clients=${3:-8} mode=${4:-held} schedd=${5:-}
[[ $(id -u) == 0 ]] || { echo "run as root" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
# shellcheck source=../../scripts/one-machine.sh
source "$root/scripts/one-machine.sh"
work=$(mktemp -d /tmp/zorq-syncs.XXXXXX)
tracer=
finish() {
  [[ -n $tracer ]] && kill -INT "$tracer" 2>/dev/null
  zq_cluster_stop "$work" "$build" >/dev/null 2>&1 || true
  zq_cluster_cleanup "$work"
}
trap finish EXIT
extra="SCHEDD_DEBUG = D_ALWAYS
STARTD_DEBUG = D_ALWAYS
CLASS = No_Class(512)
NEGOTIATOR_CYCLE_DELAY = 0
NEGOTIATOR_INTERVAL = 1"
[[ -n $schedd ]] && extra+=$'\n'"SCHEDD = $schedd"
zq_cluster_config "$work" "$build" "$extra"
zq_cluster_start "$work" "$build" >/dev/null
mkdir "$work/jobs"
if [[ $mode == held ]]; then
  printf '#!/bin/sh\n# @ executable = /bin/true\n# @ requirements = (Memory > 100000000)\n# @ queue\n' \
    >"$work/jobs/j.cmd"
else
  printf '#!/bin/sh\n# @ executable = /bin/true\n# @ queue\n' >"$work/jobs/j.cmd"
fi
chown -R nobody "$work/jobs"
chmod 755 "$work/jobs/j.cmd"
pid=
for p in $(zq_cluster_processes "$work"); do
  [[ $(basename "$(readlink "/proc/$p/exe")") == Zorq_schedd* ]] && pid=$p
done
[[ -n $pid ]] || { echo "no job queue daemon" >&2; exit 1; }
strace -f -y -T -e trace=fdatasync,fsync,syncfs -p "$(ls "/proc/$pid/task" | paste -sd, -)" \
  -o "$work/strace.out" 2>/dev/null &
tracer=$!
sleep 2
t0=$SECONDS
seq "$n" | (cd "$work/jobs" && ZORQ_CONFIG=$work/Zorq_config xargs -P "$clients" -I{} \
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
  "$build/commands/zqsubmit" -q j.cmd >/dev/null)
echo "submitted $n jobs from $clients clients in $((SECONDS - t0)) s (strace slows the daemon)"
if [[ $mode == run ]]; then
  for _ in $(seq 1200); do
    ZORQ_CONFIG=$work/Zorq_config "$build/commands/zqq" 2>/dev/null | grep -q "^$(zq_cluster_host)\." ||
      break
    sleep 0.5
  done
fi
# The spool flush syncs a batch at the latest 5 s after its first job.
sleep 7
kill -INT "$tracer"
wait "$tracer" || true
tracer=
python3 - "$work/strace.out" "$n" <<'PY'
import collections, re, sys
n = int(sys.argv[2])
count, secs, pending = collections.Counter(), collections.Counter(), {}
for line in open(sys.argv[1]):
    m = re.match(r"(\d+)\s+(fdatasync|fsync|syncfs)\(\d+<([^>]*)>(.*)", line)
    if m:
        pid, call, path, rest = m.groups()
        path = re.sub(r"job\d+\.", "jobN.", path)
        if "unfinished" in rest:
            pending[pid] = (call, path)
            continue
        took = re.search(r"<([\d.]+)>\s*$", rest)
    else:
        m = re.match(r"(\d+)\s+<\.\.\. \w+ resumed>.*", line)
        if not m or m.group(1) not in pending:
            continue
        call, path = pending.pop(m.group(1))
        took = re.search(r"<([\d.]+)>\s*$", line)
    count[(call, path)] += 1
    secs[(call, path)] += float(took.group(1)) if took else 0.0
for k, v in count.most_common():
    print(f"{v:7d} {v / n:6.3f} per job {secs[k] / v * 1000:8.2f} ms each  {k[0]} {k[1]}")
total = sum(count.values())
print(f"total {total} syncs, {total / n:.3f} per job")
PY
