#!/usr/bin/env bash
# The demo's second part: a cluster of four hosts on this machine, each host a network
# namespace (scripts/hosts.sh) on a bridge of the demo's own that leads nowhere else. Host 1 is
# the central manager (the negotiator, under the backfill scheduler, and the job queue
# daemon), hosts 2 to 4 are execute machines; each host's daemons run under its own master.
# As an ordinary user (ZQ_DEMO_USER, default nobody) it submits an MPI program over the three
# execute machines, a long job with a wide high-priority job behind it and a short job that is
# backfilled in front of the wide one, and a low-priority job that a job of a class allowed
# to preempt it suspends and that resumes afterwards, a job bound to a reservation that
# zqmkres made, and a checkpointable job checkpointed with zqckpt, vacated and restarted on
# another machine. It shows zqq, zqstatus, zqqres and the history at the end, and stops
# every host. Where this machine cannot make network namespaces it
# says so and ends with status 0.
#
# The demo exits non-zero when a scenario did not do what it shows: a step that did not end,
# was not preempted or not restarted, a reservation not made, or a step that ended otherwise
# than its scenario expects (the final table marks it). ZQ_DEMO_BREAK=NAME makes the job
# NAME (ring, long, wide, longer, short, low, urgent or bound) end with exit code 7,
# to see that.
#
# Usage: scripts/demo-hosts.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/hosts.sh
source "$root/scripts/hosts.sh"

say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
# What did not happen as shown: each is told where it happens and again at the end.
faults=()
fault() {
  echo "   $*"
  faults+=("$*")
}

say "The multi-host part: four hosts in network namespaces on this machine"
if ! why=$(zq_hosts_possible); then
  echo "   skipped: $why"
  exit 0
fi
user=${ZQ_DEMO_USER:-nobody}
if ! id "$user" >/dev/null 2>&1 || [[ $(id -u "$user") -eq 0 ]]; then
  echo "The jobs run as an ordinary user: ZQ_DEMO_USER=$user is not one here." >&2
  exit 1
fi

work=$(mktemp -d /tmp/zorq-hosts.XXXXXX)
chmod 0755 "$work"
trap 'zq_hosts_cleanup "$work"' EXIT
CM=1
EXECS=(2 3 4)

"$root/platform/munge/private-munged.sh" start "$work/munge" >"$work/munge.socket"
chmod 0755 "$work/munge"
zq_hosts_make "$work" 4
echo "   a bridge in a namespace of its own joins the hosts; their addresses are their host names:"
for i in 1 2 3 4; do
  printf '   host %d  %-14s %s\n' "$i" "$(zq_hosts_addr "$work" "$i")" \
    "$([[ $i == "$CM" ]] && echo "central manager: negotiator (backfill) and job queue daemon" || echo "execute machine")"
done

# The classes: No_Class for everything, and on the last machine "low" and "urgent", whose
# steps may suspend those of "low". That machine starts one step at a time, so the urgent
# job can only run there by preempting the low one. Every user may own up to four
# reservations.
cat >"$work/Zorq_admin" <<'ADMIN'
default: type = machine
default: type = user
	max_reservations = 4
default: type = group
default: type = class
No_Class: type = class
low: type = class
	priority = 10
urgent: type = class
	priority = 90
	preempt_class = ALL:SU { low }
ADMIN
# A reservation's set-up begins this many seconds before its start: kept short, so that the
# demo's reservation can begin in the next minute.
setup_s=5
cm_extra="SCHEDULER_TYPE = BACKFILL
PREEMPTION_SUPPORT = full
MAX_TOP_DOGS = 1
DROVANE_ENABLEMENT = true
RESERVATION_SETUP_TIME = $setup_s"
zq_hosts_config "$work" "$build" "$CM" "$CM" cm "$cm_extra"
for i in "${EXECS[@]}"; do
  if [[ $i == 4 ]]; then classes="CLASS = No_Class(1) low(1) urgent(1)"; else classes="CLASS = No_Class(1)"; fi
  zq_hosts_config "$work" "$build" "$i" "$CM" exec "$classes
MAX_STARTERS = 1
DROVANE_ENABLEMENT = true"
done
say "The central manager's configuration ($work/m1/Zorq_config), in short"
grep -E '^(MACHINE_LIST|CENTRAL_MANAGER_LIST|SCHEDULER_TYPE|PREEMPTION_SUPPORT|MAX_TOP_DOGS|SCHEDD_RUNS_HERE|STARTD_RUNS_HERE)' \
  "$work/m1/Zorq_config" | indent
echo "   an execute machine's own lines:"
grep -E '^(CLASS|MAX_STARTERS|SCHEDD_RUNS_HERE|STARTD_RUNS_HERE)' "$work/m4/Zorq_config" | indent
echo "   the administration file's classes:"
sed -n '/^No_Class/,$p' "$work/Zorq_admin" | indent

if zq_tool "$build" zqctl >/dev/null; then how="zqctl start"; else how="Zorq_master"; fi
say "Starting each host's master with $how on that host"
for i in "$CM" "${EXECS[@]}"; do
  zq_hosts_start "$work" "$build" "$i"
  echo "   host $i: master $(cat "$work/m$i/master.pid")"
done
cmlog=$work/m$CM/log/NegotiatorLog
up() {
  grep -aq "Schedd on machine $(zq_hosts_addr "$work" "$CM") is up" "$cmlog" 2>/dev/null || return 1
  local i
  for i in "${EXECS[@]}"; do grep -aq "STARTD update for \"$(zq_hosts_addr "$work" "$i")\"" "$cmlog" || return 1; done
}
for _ in $(seq 900); do up && break; sleep 0.1; done
if ! up; then
  echo "   the negotiator did not hear every host within 90 seconds; its log's end:" >&2
  tail -n 30 "$cmlog" 2>/dev/null | indent >&2 || true
  exit 1
fi
echo "   the negotiator knows the job queue daemon and the three execute machines"

mkdir -p "$work/jobs"
chown "$user" "$work/jobs"
as_user() {
  zq_hosts_on "$work" "$CM" runuser -u "$user" -- \
    sh -c 'cd "$1" && export ZORQ_CONFIG="$2" && shift 2 && exec "$@"' sh "$work/jobs" "$work/m$CM/Zorq_config" "$@"
}
tool() { as_user "$build/commands/$1" "${@:2}"; }
declare -A job_of
# A job command file in the jobs directory, owned by the user, and its submission.
submit() {
  local name=$1 text=$2 out
  [[ $name == "${ZQ_DEMO_BREAK:-}" ]] && text+=$'\nexit 7'
  printf '%s\n' "$text" >"$work/jobs/$name.cmd"
  chown "$user" "$work/jobs/$name.cmd"
  chmod 0755 "$work/jobs/$name.cmd"
  out=$(tool zqsubmit "$name.cmd" 2>&1) || true
  echo "   \$ zqsubmit $name.cmd" && echo "$out" | indent
  job_of[$name]=$(sed -n 's/.*The job "\([^"]*\)".*/\1/p' <<<"$out" | head -n 1)
  [[ -n ${job_of[$name]} ]] || { job_of[$name]=none; fault "$name.cmd was not submitted"; }
  # Every job of the demo is expected to run its program to exit code 0.
  expected[${job_of[$name]}.0]=$'Completed\texit code 0'
}
declare -A expected
history_list() {
  local h=$work/m$CM/spool/history
  [[ -s $h ]] || return 0
  "$build/tests/support/zq_history_list" "$h" 2>/dev/null || true
}
ended() {
  local list
  list=$(history_list)
  [[ $'\n'$list == *$'\n'"$1"$'\t'* ]]
}
# Waits at most SECONDS for every step named to end.
wait_ended() {
  local seconds=$1 s all
  shift
  for _ in $(seq $((seconds * 10))); do
    all=1
    for s in "$@"; do ended "$s" || all=0; done
    [[ $all == 1 ]] && return 0
    sleep 0.1
  done
  return 1
}
# The state of the job's (first) step as zqq's long listing gives it ("Preempted" is followed by
# who preempted it).
state_of() { tool zqq -l "$1" 2>/dev/null | sed -n 's/^ *Status: *//p' | head -n 1; }
wait_state() {
  local job=$1 want=$2 seconds=$3
  for _ in $(seq $((seconds * 4))); do
    [[ $(state_of "$job") == "$want"* ]] && return 0
    sleep 0.25
  done
  return 1
}

# ---- a parallel MPI program over the three execute machines
ring=$build/tests/e2e/zq_test_ring
say "An MPI program (MPICH) whose three ranks pass a token round the three execute machines"
if [[ ! -x $ring ]] || ! command -v mpiexec >/dev/null; then
  echo "   skipped: MPICH (mpicc, mpiexec) is not installed here, so the program was not built"
else
  echo "   its ranks are started through zqspawn, each under the starter of its own machine"
  submit ring "#!/bin/sh
# @ job_name = ring
# @ job_type = mpich
# @ node = 3
# @ output = ring.out
# @ error = ring.err
# @ wall_clock_limit = 120
# @ environment = ZORQ_CONFIG=$work/m$CM/Zorq_config
# @ queue
mpiexec -launcher rsh -launcher-exec $build/helpers/zqspawn -f \"\$ZORQ_HOSTFILE\" -n \$ZORQ_TOTAL_TASKS $ring"
  if wait_ended 120 "${job_of[ring]}.0"; then
    echo "   the program's output (ring.out), one line per rank with its host:"
    indent <"$work/jobs/ring.out" | indent
  else
    fault "the MPI job did not end within 120 seconds"
  fi
fi

# ---- backfill
say "Backfill: a long job, then a wide high-priority job that needs all three machines"
echo "   The long job holds one machine for up to 60 seconds; the wide one waits for it as the"
echo "   top dog, with its start reserved at the long job's end. A short job, low in priority,"
echo "   fits on the free machines before then and is backfilled; a longer one would delay the"
echo "   wide job and waits."
job() { # NAME CLASS NODES LIMIT PRIORITY BODY
  local type=serial
  [[ $3 -gt 1 ]] && type=parallel
  submit "$1" "#!/bin/sh
# @ job_name = $1
# @ job_type = $type
# @ class = $2
# @ node = $3
# @ wall_clock_limit = $4
# @ user_priority = $5
# @ output = $1.out
# @ error = $1.err
# @ queue
echo \"$1 started at \$(date +%s) on \$(hostname)\"
$6
echo \"$1 ended at \$(date +%s)\""
}
job long No_Class 1 60 50 "sleep 25"
wait_state "${job_of[long]}" Running 60 || echo "   (the long job is not running yet)"
job wide No_Class 3 30 100 "sleep 2"
job longer No_Class 1 300 10 "sleep 5"
job short No_Class 1 15 10 "sleep 5"
sleep 8
echo "   \$ zqq"
tool zqq 2>&1 | indent || true
echo "   \$ zqq -s ${job_of[wide]} ${job_of[longer]}       (why each waits)"
tool zqq -s "${job_of[wide]}" "${job_of[longer]}" 2>&1 | indent || true
if wait_ended 180 "${job_of[long]}.0" "${job_of[wide]}.0" "${job_of[short]}.0" "${job_of[longer]}.0"; then
  for n in long short wide longer; do sed 's/^/   /' "$work/jobs/$n.out"; done
  s=$(sed -n 's/^short started at \([0-9]*\).*/\1/p' "$work/jobs/short.out")
  w=$(sed -n 's/^wide started at \([0-9]*\).*/\1/p' "$work/jobs/wide.out")
  l=$(sed -n 's/^long ended at \([0-9]*\).*/\1/p' "$work/jobs/long.out")
  if [[ -n $s && -n $w && -n $l ]]; then
    echo "   the short job started $((w - s)) s before the wide one, which started $((w - l)) s after the long job's end"
  fi
else
  fault "not every backfill job ended within 180 seconds"
fi

# ---- preemption
say "Preemption: a low-priority job suspended by a job of a class allowed to preempt it"
echo "   Both classes run only on host 4, one step at a time: the urgent job suspends the low"
echo "   one, runs, and the low one resumes where it stopped."
job low low 1 300 10 'for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo "low tick $i at $(date +%s)"; sleep 1; done'
wait_state "${job_of[low]}" Running 60 || echo "   (the low job is not running yet)"
sleep 3
job urgent urgent 1 60 90 "sleep 6"
if wait_state "${job_of[low]}" Preempted 60; then
  echo "   \$ zqq        (the low job is Preempted while the urgent one runs)"
  tool zqq 2>&1 | indent || true
  echo "   \$ zqq -l ${job_of[low]}        (its first lines)"
  tool zqq -l "${job_of[low]}" 2>&1 | head -n 20 | indent || true
else
  fault "the low job was not preempted within 60 seconds"
fi
if wait_ended 180 "${job_of[urgent]}.0" "${job_of[low]}.0"; then
  echo "   the low job's output: the ticks pause while the urgent job runs"
  for n in low urgent; do indent <"$work/jobs/$n.out"; done
else
  fault "the low and urgent jobs did not end within 180 seconds"
fi

# ---- a reservation
say "A reservation: one execute machine set aside for a minute, and a job bound to it"
# zqmkres takes a start to the minute; the negotiator takes one whose set-up begins after the
# request arrives (RESERVATION_MIN_ADVANCE_TIME is 0): the first minute that allows it.
now=$(date +%s)
begin=$(( (now + setup_s + 3 + 59) / 60 * 60 ))
when=$(date -d "@$begin" '+%m/%d/%Y %H:%M')
echo "   it begins at the first whole minute at least the set-up time ($setup_s s,"
echo "   RESERVATION_SETUP_TIME) from now: in $((begin - now)) seconds"
reserved=$(zq_hosts_addr "$work" 3)
echo "   \$ zqmkres -t '$when' -d 1 -h $reserved"
out=$(tool zqmkres -t "$when" -d 1 -h "$reserved" 2>&1) || true
indent <<<"$out"
rid=$(sed -n 's/.*The reservation \(.*\) has been successfully made\./\1/p' <<<"$out" | head -n 1)
if [[ -z $rid ]]; then
  fault "the reservation was not made"
else
  echo "   \$ zqqres"
  tool zqqres 2>&1 | indent || true
  echo "   The execute machines take no new job for a moment (zqctl drain startd), so that the"
  echo "   job cannot start before it is bound; it is submitted, bound to the reservation with"
  echo "   zqbind, and the machines resume: it runs in the reservation's window, waiting for it"
  echo "   if it has not begun yet, although the machines are free."
  for i in "${EXECS[@]}"; do
    zq_hosts_on "$work" "$CM" env ZORQ_CONFIG="$work/m$CM/Zorq_config" "$build/commands/zqctl" \
      -h "$(zq_hosts_addr "$work" "$i")" drain startd >/dev/null 2>&1 || true
  done
  all_machines() { # every execute machine in that state, as zqstatus shows it
    local out i
    out=$(tool zqstatus 2>/dev/null) || return 1
    for i in "${EXECS[@]}"; do grep -q "^$(zq_hosts_addr "$work" "$i") .*$1" <<<"$out" || return 1; done
  }
  for _ in $(seq 120); do all_machines Drned && break; sleep 0.5; done
  submit bound "#!/bin/sh
# @ job_name = bound
# @ class = No_Class
# @ wall_clock_limit = 20
# @ output = bound.out
# @ error = bound.err
# @ queue
echo \"bound started at \$(date +%s) on \$(hostname)\"
sleep 3
echo \"bound ended at \$(date +%s)\""
  echo "   \$ zqbind -R $rid ${job_of[bound]}.0"
  tool zqbind -R "$rid" "${job_of[bound]}.0" 2>&1 | indent || true
  for _ in $(seq 40); do
    tool zqqres -r 2>/dev/null | grep -q "!${job_of[bound]}\.0" && break
    sleep 0.5
  done
  echo "   \$ zqqres -l -R $rid        (the reservation with the step bound to it)"
  tool zqqres -l -R "$rid" 2>&1 | indent || true
  for i in "${EXECS[@]}"; do
    zq_hosts_on "$work" "$CM" env ZORQ_CONFIG="$work/m$CM/Zorq_config" "$build/commands/zqctl" \
      -h "$(zq_hosts_addr "$work" "$i")" resume startd >/dev/null 2>&1 || true
  done
  for _ in $(seq 120); do all_machines Idle && break; sleep 0.5; done
  if (( $(date +%s) < begin )); then
    echo "   \$ zqq        (the bound job waits for its reservation, $((begin - $(date +%s))) s ahead)"
  else
    echo "   \$ zqq        (the reservation has begun: the bound job starts in it)"
  fi
  tool zqq 2>&1 | indent || true
  echo "   The demo goes on meanwhile: the reservation's window comes while the next part runs on"
  echo "   the other machines, and the bound job's output follows it."
fi

# ---- a checkpoint
say "A checkpoint: a job checkpointed with zqckpt, vacated, and restarted on another machine"
echo "   zqckpt-counter counts to 3000, one step every 20 ms; its state is the count and a 16 MiB"
echo "   buffer refreshed from it, and at its end it checks the buffer against the count"
echo "   (exit 0 when they match). Its status line is: count, buffer sum, restarted, pid."
submit counter "# @ job_name = counter
# @ executable = $build/platform/ckpt/zqckpt-counter
# @ arguments = 3000 $work/jobs/status 20
# @ wall_clock_limit = 600
# @ checkpoint = yes
# @ ckpt_file = counter.ck
# @ initialdir = $work/jobs
# @ environment = ZQCKPT_DIR=$work/jobs/ctl
# @ output = counter.out
# @ error = counter.err
# @ queue"
step=${job_of[counter]}.0
# The execute machines whose execute-node daemon started the step.
started_on() {
  local i
  for i in "${EXECS[@]}"; do grep -aq "step $step (dispatched at" "$work/m$i/log/StartLog" 2>/dev/null && echo "$i"; done
  return 0
}
counted() { cut -d' ' -f1 "$work/jobs/status" 2>/dev/null || echo 0; }
for _ in $(seq 600); do [[ $(counted) -ge 100 ]] && break; sleep 0.1; done
first=$(started_on | head -n 1)
if [[ -z $first || $(counted) -lt 100 ]]; then
  fault "the counter did not run within 60 seconds"
else
  echo "   it runs on host $first ($(zq_hosts_addr "$work" "$first")); status: $(cat "$work/jobs/status")"
  echo "   \$ zqckpt $step"
  tool zqckpt "$step" 2>&1 | indent || true
  echo "   status after the checkpoint (it goes on counting): $(cat "$work/jobs/status")"
  echo "   \$ zqctl flush        (on host $first, as the administrator: checkpoint, then vacate)"
  zq_hosts_on "$work" "$first" env ZORQ_CONFIG="$work/m$first/Zorq_config" "$build/commands/zqctl" flush 2>&1 | indent || true
  for _ in $(seq 1200); do [[ $(cut -d' ' -f3 "$work/jobs/status" 2>/dev/null) == 1 ]] && break; sleep 0.1; done
  second=$(started_on | grep -vx "$first" | head -n 1 || true)
  if [[ $(cut -d' ' -f3 "$work/jobs/status" 2>/dev/null) == 1 ]]; then
    echo "   restarted from its checkpoint on host $second ($(zq_hosts_addr "$work" "$second")); status: $(cat "$work/jobs/status")"
  else
    fault "the counter was not restarted from its checkpoint within 120 seconds"
  fi
  if wait_ended 180 "$step"; then
    echo "   it counted on to the end; its last status: $(cat "$work/jobs/status")"
  else
    fault "the counter did not end within 180 seconds"
  fi
  echo "   \$ zqctl resume        (host $first takes jobs again)"
  zq_hosts_on "$work" "$first" env ZORQ_CONFIG="$work/m$first/Zorq_config" "$build/commands/zqctl" resume 2>&1 | indent || true
fi

if [[ -n $rid ]]; then
  say "The reservation's bound job"
  if wait_ended 150 "${job_of[bound]}.0"; then
    indent <"$work/jobs/bound.out"
    s=$(sed -n 's/^bound started at \([0-9]*\).*/\1/p' "$work/jobs/bound.out")
    [[ -n $s ]] && echo "   the reservation began at $begin ($when); the bound job started $((s - begin)) s after"
  else
    fault "the bound job did not end within 150 seconds"
  fi
fi

say "The cluster at the end"
echo "   \$ zqq -l        (every job has ended: none is left in the queue)"
tool zqq -l 2>&1 | indent || true
echo "   \$ zqstatus"
tool zqstatus 2>&1 | indent || true
echo "   \$ zqqres        (the reservation has ended)"
tool zqqres 2>&1 | indent || true
if zq_tool "$build" zqsummary >/dev/null; then
  echo "   \$ zqsummary $work/m$CM/spool/history"
  ZORQ_CONFIG=$work/m$CM/Zorq_config "$build/commands/zqsummary" "$work/m$CM/spool/history" 2>&1 | indent || true
fi
echo "   how each step ended (the job queue daemon's history file):"
printf '   %-27s %-15s %s\n' step state end
while IFS=$'\t' read -r step state end; do
  want=${expected[$step]:-}
  mark=""
  if [[ -n $want && $state$'\t'$end != "$want" ]]; then
    mark="   <- expected: ${want//$'\t'/, }"
    faults+=("$step ended $state, $end; its scenario expects ${want//$'\t'/, }")
  fi
  printf '   %-27s %-15s %s%s\n' "$step" "$state" "$end" "$mark"
done < <(history_list)

if zq_tool "$build" zqctl >/dev/null; then how="zqctl stop"; else how="SIGTERM to each master"; fi
say "Stopping every host ($how), the execute machines first"
failed=0
for i in "${EXECS[@]}" "$CM"; do
  if zq_hosts_stop "$work" "$build" "$i"; then echo "   host $i: every daemon has ended"; else failed=1; fi
done
say "Removing the namespaces and $work"
if ((${#faults[@]} > 0)); then
  echo "The demo did not go as shown (${#faults[@]}):" >&2
  printf '   %s\n' "${faults[@]}" >&2
  failed=1
fi
exit $failed
