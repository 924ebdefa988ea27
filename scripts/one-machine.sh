#!/usr/bin/env bash
# Sourced by the demo and the throughput benchmark: a one-machine cluster on loopback, in a
# directory of its own, with a private munged and every daemon under Zorq_master.
#
#   zq_cluster_config WORK BUILD [EXTRA]   writes WORK/Zorq_config (and WORK/Zorq_admin) and
#                                          starts the private munged in WORK/munge
#   zq_cluster_start WORK BUILD            starts the cluster (zqctl start, or the master);
#                                          the master's pid is kept in WORK/master.pid; returns
#                                          once every daemon is ready (zq_cluster_ready)
#   zq_cluster_ready WORK BUILD [SECONDS]  waits until every daemon listens and answers (the
#                                          negotiator and the job queue daemon a query, the
#                                          execute machine known to the negotiator)
#   zq_cluster_wait_up WORK SECONDS        waits until the negotiator knows the job queue
#                                          daemon and the execute machine
#   zq_cluster_stop WORK BUILD             stops it (zqctl stop, or SIGTERM to the master) and
#                                          fails unless every daemon of the cluster has ended
#   zq_cluster_processes WORK              the pids of the cluster's daemons still running
#   zq_cluster_cleanup WORK                kills what is left, stops munged, removes WORK and
#                                          the cgroups its execute-node daemon left

# A port free at every address, from below the kernel's ephemeral range (where an outgoing
# connection of any program could take it before the daemon binds it) and below the range the
# test programs reserve theirs in.
zq_free_port() {
  python3 -c '
import random, socket
for _ in range(500):
    port = random.randrange(10000, 20000)
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
'
}

# The daemons name themselves by this machine's host name, which the cluster must list; the
# cluster keeps to loopback, so it uses that name only when it resolves to loopback alone.
zq_cluster_host() {
  local me
  me=$(hostname)
  if ! getent ahostsv4 "$me" >/dev/null || getent ahostsv4 "$me" | awk '{print $1}' | grep -qv '^127\.'; then
    me=localhost
  fi
  echo "$me"
}

zq_cluster_config() {
  local work=$1 build=$2 extra=${3:-}
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$work"
  chmod 0755 "$work"
  local socket
  socket=$("$root/platform/munge/private-munged.sh" start "$work/munge") || return 1
  # The users' tools and the starters talk to munged too.
  chmod 0755 "$work/munge"
  mkdir -p "$work/comm" "$work/spool" "$work/execute" "$work/log"
  # Every user's tools and starters reach the daemons' local sockets here.
  chmod 0777 "$work/comm"
  chmod 0755 "$work/spool" "$work/log"
  chmod 0711 "$work/execute"
  local me
  me=$(zq_cluster_host)
  cat >"$work/Zorq_admin" <<ADMIN
default: type = machine
default: type = user
default: type = group
default: type = class
$me: type = machine
No_Class: type = class
ADMIN
  cat >"$work/Zorq_config" <<CONF
# A one-machine cluster on loopback: this machine is the central manager, runs the job queue
# daemon and is the execute machine.
MACHINE_LIST = $me
CENTRAL_MANAGER_LIST = $me
ADMIN_FILE = $work/Zorq_admin
ZORQ_ADMIN = root
ZORQ_USERID = root
MUNGE_SOCKET = $socket
COMM = $work/comm
SPOOL = $work/spool
EXECUTE = $work/execute
LOG = $work/log
HISTORY = $work/spool/history
ACCT = A_ON
MAIL_FILE = $work/log/mail
BIN = $build
MASTER = $build/master/Zorq_master
NEGOTIATOR = $build/cm/Zorq_negotiator
SCHEDD = $build/schedd/Zorq_schedd
STARTD = $build/startd/Zorq_startd
STARTER = $build/starter/Zorq_starter
KBDD = $build/kbdd/Zorq_kbdd
CHECKPRIV_PROGRAM = $build/helpers/zqcheckpriv
MASTER_LOG = $work/log/MasterLog
NEGOTIATOR_LOG = $work/log/NegotiatorLog
SCHEDD_LOG = $work/log/SchedLog
STARTD_LOG = $work/log/StartLog
STARTER_LOG = $work/log/StarterLog
KBDD_LOG = $work/log/KbdLog
NEGOTIATOR_DEBUG = D_FULLDEBUG
SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_JOB
STARTD_DEBUG = D_FULLDEBUG D_STARTD
STARTER_DEBUG = D_FULLDEBUG D_STARTER
MASTER_STREAM_PORT = $(zq_free_port)
MASTER_DGRAM_PORT = $(zq_free_port)
NEGOTIATOR_STREAM_PORT = $(zq_free_port)
NEGOTIATOR_COLLECTOR_PORT = $(zq_free_port)
SCHEDD_STREAM_PORT = $(zq_free_port)
SCHEDD_STATUS_PORT = $(zq_free_port)
STARTD_STREAM_PORT = $(zq_free_port)
NEGOTIATOR_INTERVAL = 2
SCHEDD_INTERVAL = 5
POLLING_FREQUENCY = 1
POLLS_PER_UPDATE = 5
CLASS = No_Class(4)
KBDD_RUNS_HERE = ${ZQ_KBDD_RUNS_HERE:-false}
$extra
CONF
}

zq_conf() { # WORK KEY: a value of the cluster's configuration
  awk -v k="$2" -F' = ' '$1 == k {print $2}' "$1/Zorq_config" | tail -n 1
}

zq_tool() { # BUILD NAME: the built tool's path, or nothing when this build has none
  local p
  for p in "$1/commands/$2"; do
    [[ -f $p && -x $p ]] && { echo "$p"; return 0; }
  done
  return 1
}

# The processes started for the cluster of WORK (its private munged aside): every daemon
# inherits the master's environment, which names the cluster's configuration.
zq_cluster_processes() {
  local work=$1 env pid
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) == Z ]] && continue
    [[ $(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)") == munged ]] && continue
    if grep -qxzF "ZORQ_CONFIG=$work/Zorq_config" "$env" 2>/dev/null; then echo "$pid"; fi
  done
}

# How long a cluster may take to become ready: a generous bound, since on a loaded machine
# (load 50 on 15 cores) every process start, proof and first cycle is many times slower than
# on an idle one; a cluster that is not coming up at all fails sooner, when its master ends.
ZQ_READY_SECONDS=${ZQ_READY_SECONDS:-300}

# Whether something listens on TCP port PORT here (IPv4 or IPv6, any address).
zq_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p {f = 1} END {exit !f}' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# The last lines of the master's log, for a start that failed.
zq_master_log_tail() {
  local log
  log=$(zq_conf "$1" MASTER_LOG)
  [[ -f $log ]] || return 0
  echo "   the master's log ends:" >&2
  tail -n 15 "$log" | sed 's/^/     /' >&2
}

zq_cluster_start() {
  local work=$1 build=$2 zqctl pid deadline
  deadline=$((SECONDS + ZQ_READY_SECONDS))
  if zqctl=$(zq_tool "$build" zqctl); then
    if ! ZORQ_CONFIG=$work/Zorq_config "$zqctl" start; then
      echo "   zqctl start failed" >&2
      zq_master_log_tail "$work"
      return 1
    fi
    # The master zqctl started runs on alone (its waiting parent has ended): found by its
    # program and the configuration it was given; on a loaded machine that can take seconds.
    pid=
    while [[ -z $pid ]] && ((SECONDS < deadline)); do
      for pid in $(zq_cluster_processes "$work") ""; do
        [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$build/master/Zorq_master" ]] && break
      done
      [[ -n $pid ]] || sleep 0.2
    done
    if [[ -z $pid ]]; then
      echo "   the master that zqctl started cannot be found" >&2
      zq_master_log_tail "$work"
      return 1
    fi
    echo "$pid" >"$work/master.pid"
  else
    # Without zqctl the master runs in the foreground of a session of its own, its pid kept.
    ZORQ_CONFIG=$work/Zorq_config setsid "$build/master/Zorq_master" -f \
      >"$work/log/master.out" 2>&1 </dev/null &
    echo $! >"$work/master.pid"
  fi
  zq_cluster_ready "$work" "$build" $((deadline - SECONDS))
}

# Readiness, not a fixed wait: each daemon's stream port listens, the job queue daemon answers
# zqq, and the negotiator answers zqstatus with this machine in its list (so the execute-node
# daemon has reported). Polled with a growing pause, each tool bounded by what time is left.
zq_cluster_ready() {
  local work=$1 build=$2 seconds=${3:-$ZQ_READY_SECONDS} deadline pid me key port pause=0.1
  local zqq zqstatus left waiting
  deadline=$((SECONDS + seconds))
  pid=$(cat "$work/master.pid" 2>/dev/null || true)
  me=$(zq_cluster_host)
  zqq=$(zq_tool "$build" zqq) || zqq=
  zqstatus=$(zq_tool "$build" zqstatus) || zqstatus=
  while :; do
    waiting=
    for key in MASTER_STREAM_PORT NEGOTIATOR_STREAM_PORT SCHEDD_STREAM_PORT STARTD_STREAM_PORT; do
      port=$(zq_conf "$work" "$key")
      if [[ -n $port ]] && ! zq_listening "$port"; then
        waiting="${key%_STREAM_PORT} listening on $port"
        break
      fi
    done
    left=$((deadline - SECONDS))
    ((left < 1)) && left=1
    if [[ -z $waiting && -n $zqq ]] &&
      ! ZORQ_CONFIG=$work/Zorq_config timeout "$left" "$zqq" >/dev/null 2>&1; then
      waiting="the job queue daemon answering zqq"
    fi
    if [[ -z $waiting && -n $zqstatus ]] &&
      ! ZORQ_CONFIG=$work/Zorq_config timeout "$left" "$zqstatus" 2>/dev/null |
      awk -v m="$me" '$1 == m || index($1, m ".") == 1 {f = 1} END {exit !f}'; then
      waiting="the negotiator answering zqstatus with $me listed"
    fi
    [[ -z $waiting ]] && return 0
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
      echo "   the master ended while waiting for $waiting" >&2
      zq_master_log_tail "$work"
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "   not ready within $seconds seconds: waiting for $waiting" >&2
      zq_master_log_tail "$work"
      return 1
    fi
    sleep "$pause"
    [[ $pause == 0.1 ]] && pause=0.2 || pause=0.5
  done
}

zq_cluster_wait_up() {
  local work=$1 seconds=$2 me _
  me=$(zq_cluster_host)
  for _ in $(seq $((seconds * 10))); do
    if grep -aq "Schedd on machine $me is up" "$work/log/NegotiatorLog" 2>/dev/null &&
      grep -aq "STARTD update for \"$me\"" "$work/log/NegotiatorLog" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# PID and every process below it (its daemons, their starters and the jobs).
zq_descendants() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do zq_descendants "$p"; done
}

zq_cluster_stop() {
  local work=$1 build=$2 zqctl pid left _
  pid=$(cat "$work/master.pid" 2>/dev/null || true)
  if zqctl=$(zq_tool "$build" zqctl); then
    ZORQ_CONFIG=$work/Zorq_config "$zqctl" stop
  elif [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  # The master stops its daemons and ends; it kills a daemon that has not ended a minute after
  # its SIGTERM, so this waits a little longer than that.
  for _ in $(seq 900); do
    left=$(zq_cluster_processes "$work")
    [[ -z $left ]] && break
    sleep 0.1
  done
  if [[ -n $left ]]; then
    echo "   these processes of the cluster did not end within 90 seconds (now killed):" >&2
    # shellcheck disable=SC2086
    ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | sed 's/^/     /' >&2
    # shellcheck disable=SC2086
    kill -9 $left 2>/dev/null || true
    return 1
  fi
  rm -f "$work/master.pid"
}

zq_cluster_cleanup() {
  local work=$1 root pid left
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  pid=$(cat "$work/master.pid" 2>/dev/null || true)
  # What a stop did not end: the master and everything it started.
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    # shellcheck disable=SC2046
    kill -9 $(zq_descendants "$pid") 2>/dev/null || true
  fi
  left=$(zq_cluster_processes "$work")
  # shellcheck disable=SC2086
  [[ -z $left ]] || kill -9 $left 2>/dev/null || true
  "$root/platform/munge/private-munged.sh" stop "$work/munge" || true
  zq_cluster_cgroups_remove "$work"
  rm -rf "$work"
}

# The execute-node daemon keeps the cgroups of steps it may still hear of for its next start in
# the same directory; a directory thrown away leaves them behind, one base per directory, and
# every round of a benchmark would add its own. Only empty cgroups go (rmdir refuses others).
zq_cluster_cgroups_remove() {
  local mnt name base
  mnt=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/self/mounts)
  [[ -n $mnt ]] || return 0
  name=$(printf '%s' "$1/execute" | tr -c 'A-Za-z0-9-' '_')
  for base in "$mnt"/zorq"${name:0:120}".*; do
    [[ -d $base ]] || continue
    find "$base" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null || true
    rmdir "$base" 2>/dev/null || true
  done
}
