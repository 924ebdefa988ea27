#!/usr/bin/env bash
# Shows the system at work on this machine, on loopback only: a one-machine cluster (central
# manager, job queue daemon and execute machine) in a temporary directory with a private
# munged, started under Zorq_master; the sample job command files of samples/jobs submitted
# with zqsubmit, watched with zqq and zqstatus while they run, their output and history
# records shown, and the cluster stopped. Where a tool or a stage is not in this build yet the
# demo says so and goes on. Runs as root (the master and the starter's switch to the job's
# owner need it); the jobs run as ZQ_DEMO_USER (default: nobody).
#
# The demo exits non-zero when a scenario did not do what it shows: a step that did not end,
# or ended otherwise than its scenario expects (the final table marks it). ZQ_DEMO_BREAK=NAME
# makes the sample job NAME (serial, two-steps, fails or long) end with exit code 7, to see
# that.
#
# Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/one-machine.sh
source "$root/scripts/one-machine.sh"

say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
# What did not happen as shown: each is told where it happens and again at the end.
faults=()
fault() {
  echo "   $*"
  faults+=("$*")
}

if [[ $(id -u) -ne 0 ]]; then
  echo "The demo starts the cluster's daemons, which run as root (the master, and the starter" >&2
  echo "that switches to each job's owner): run it as root (sudo make demo)." >&2
  exit 1
fi
user=${ZQ_DEMO_USER:-nobody}
if ! id "$user" >/dev/null 2>&1 || [[ $(id -u "$user") -eq 0 ]]; then
  echo "The jobs run as an ordinary user: ZQ_DEMO_USER=$user is not one here." >&2
  exit 1
fi

work=$(mktemp -d /tmp/zorq-demo.XXXXXX)
trap 'zq_cluster_cleanup "$work"' EXIT

say "Writing a one-machine configuration in $work and starting a private MUNGE daemon"
zq_cluster_config "$work" "$build"
indent <"$work/Zorq_config"
export ZORQ_CONFIG=$work/Zorq_config
me=$(zq_cluster_host)

if zq_tool "$build" zqctl >/dev/null; then
  say "Starting the cluster with zqctl start (the master starts the negotiator, the job queue daemon and the execute-node daemon)"
else
  say "Starting the cluster: zqctl is not in this build, so Zorq_master is started directly; it starts the negotiator, the job queue daemon and the execute-node daemon"
fi
zq_cluster_start "$work" "$build"
if ! zq_cluster_wait_up "$work" 300; then
  echo "   the cluster did not come up within 60 seconds; the master's log:" >&2
  indent <"$work/log/MasterLog" >&2 || true
  exit 1
fi
grep -a "started, pid" "$work/log/MasterLog" | sed 's/^[^ ]* [^ ]* [^ ]* /   master: /'
echo "   the negotiator knows the job queue daemon and the execute machine $me"

say "Copying the sample job command files of samples/jobs into $work/jobs, owned by $user, who submits them"
mkdir -p "$work/jobs"
cp "$root"/samples/jobs/*.cmd "$work/jobs/"
if [[ -n ${ZQ_DEMO_BREAK:-} ]]; then
  [[ -e $work/jobs/$ZQ_DEMO_BREAK.cmd ]] || { echo "ZQ_DEMO_BREAK=$ZQ_DEMO_BREAK names no sample job" >&2; exit 1; }
  echo "   (ZQ_DEMO_BREAK: $ZQ_DEMO_BREAK.cmd is made to end with exit code 7)"
  echo "exit 7" >>"$work/jobs/$ZQ_DEMO_BREAK.cmd"
fi
chown -R "$user" "$work/jobs"
chmod 0755 "$work/jobs" "$work"/jobs/*.cmd
as_user() { (cd "$work/jobs" && runuser -u "$user" -- env ZORQ_CONFIG="$ZORQ_CONFIG" "$@"); }
declare -A job_of
for f in serial two-steps fails long; do
  echo "   \$ zqsubmit $f.cmd        ($(sed -n '2s/^# //p' "$work/jobs/$f.cmd"))"
  out=$(as_user "$build/commands/zqsubmit" "$f.cmd" 2>&1) || true
  echo "$out" | indent
  job_of[$f]=$(sed -n 's/.*The job "\([^"]*\)".*/\1/p' <<<"$out" | head -n 1)
done
for f in serial two-steps fails long; do
  [[ -n ${job_of[$f]} ]] || fault "$f.cmd was not submitted"
done
steps=("${job_of[serial]}.0" "${job_of[two-steps]}.0" "${job_of[two-steps]}.1" "${job_of[fails]}.0" "${job_of[long]}.0")
# How each step's scenario ends it: its state and its end, as the history records give them.
declare -A expected=(
  ["${job_of[serial]}.0"]=$'Completed\texit code 0'
  ["${job_of[two-steps]}.0"]=$'Completed\texit code 0'
  ["${job_of[two-steps]}.1"]=$'Completed\texit code 0'
  ["${job_of[fails]}.0"]=$'Completed\texit code 3'
  ["${job_of[long]}.0"]=$'Removed'
)

show_tools() {
  local t
  for t in zqq zqstatus; do
    if zq_tool "$build" "$t" >/dev/null; then
      echo "   \$ $t"
      as_user "$build/commands/$t" 2>&1 | indent || true
    else
      echo "   ($t is not in this build yet)"
    fi
  done
}
say "While they run: zqq and zqstatus"
sleep 3
show_tools

# The steps of the history file, one line each: step id, state and how it ended, tab-separated.
history_list() {
  [[ -s $work/spool/history ]] || return 0
  "$build/tests/support/zq_history_list" "$work/spool/history" 2>/dev/null || true
}
# The step is in the history file once it has ended (read whole, not cut short by a pipe: the
# demo runs under pipefail); the execute-node daemon's log tells when the job queue daemon
# refuses the steps' status reports (a build without their handling).
ended() {
  local list
  list=$(history_list)
  [[ $'\n'$list == *$'\n'"$1"$'\t'* ]]
}
refused() { grep -aq "refused the status of step" "$work/log/StartLog" 2>/dev/null; }

say "Cancelling the long job while it runs"
for _ in $(seq 300); do
  grep -q started "$work/jobs/long.out" 2>/dev/null && break
  refused && break
  sleep 0.1
done
if zq_tool "$build" zqcancel >/dev/null; then
  echo "   \$ zqcancel ${job_of[long]}"
  as_user "$build/commands/zqcancel" "${job_of[long]}" 2>&1 | indent || true
else
  echo "   (zqcancel is not in this build yet: the long job is stopped with the cluster)"
  unset 'steps[4]'
fi

say "Waiting (at most 60 seconds) until every step has ended"
for _ in $(seq 600); do
  all=1
  for s in "${steps[@]}"; do ended "$s" || all=0; done
  [[ $all == 1 ]] && break
  refused && break
  sleep 0.1
done
for s in "${steps[@]}"; do
  if ended "$s"; then echo "   $s has ended"; else fault "$s has not ended"; fi
done
if refused; then
  faults+=("the job queue daemon refused the steps' status reports")
  echo "   The job queue daemon of this build answers the steps' status reports (63) with"
  echo "   \"not available\", so the execute-node daemon ends each step at its first report and"
  echo "   no step reaches Completed: the step completion is still to come."
fi
show_tools

say "Each job's output (in $work/jobs)"
for f in "$work"/jobs/*.out "$work"/jobs/*.err; do
  [[ -e $f ]] || continue
  printf '   %s (owner %s):\n' "$(basename "$f")" "$(stat -c %U "$f")"
  indent <"$f" | indent
done
ls "$work"/jobs/*.out >/dev/null 2>&1 || echo "   (no output file was written)"

say "How each step ended, from the history records (the job queue daemon's history file)"
if [[ -s $work/spool/history ]]; then
  printf '   %-27s %-15s %s\n' step state end
  while IFS=$'\t' read -r step state end; do
    want=${expected[$step]:-}
    mark=""
    # A removed step's end is whatever the cancel left: only its state is expected.
    if [[ -n $want && $state$'\t'$end != "$want" && $state != "$want" ]]; then
      mark="   <- expected: ${want//$'\t'/, }"
      faults+=("$step ended $state, $end; its scenario expects ${want//$'\t'/, }")
    fi
    printf '   %-27s %-15s %s%s\n' "$step" "$state" "$end" "$mark"
  done < <(history_list)
  echo "   ($(stat -c %s "$work/spool/history") bytes in $work/spool/history)"
else
  echo "   (no step has a history record yet)"
fi

if zq_tool "$build" zqctl >/dev/null; then say "Stopping the cluster with zqctl stop"; else say "Stopping the cluster: SIGTERM to the master, which stops its daemons"; fi
if zq_cluster_stop "$work" "$build"; then
  echo "   every daemon has ended"
else
  echo "   not every daemon ended by itself: see above" >&2
  exit 1
fi
say "Cleaning up $work"
if ((${#faults[@]} > 0)); then
  echo "The demo did not go as shown (${#faults[@]}):" >&2
  printf '   %s\n' "${faults[@]}" >&2
  exit 1
fi
