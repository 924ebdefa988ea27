#!/usr/bin/env bash
# Sourced by the multi-host demo: a cluster of several hosts on this one machine, each host a
# network namespace with a host name of its own (a UTS namespace, the name being its address).
# The hosts meet on a bridge inside one more namespace; no link leads to the machine's own
# network, so nothing the cluster sends can leave it. Every host has its own directories and
# configuration under WORK; one private munged serves them all.
#
#   zq_hosts_possible                    says why this machine cannot make the hosts (and
#                                        fails), or succeeds
#   zq_hosts_make WORK COUNT             namespaces and the bridge; WORK/hosts lists each
#                                        host's namespace and address, one a line
#   zq_hosts_addr WORK I                 the address (and host name) of host I (1..COUNT)
#   zq_hosts_on WORK I COMMAND...        runs COMMAND on host I
#   zq_hosts_config WORK BUILD I CM ROLE EXTRA
#                                        WORK/mI/Zorq_config for host I whose central manager is
#                                        host CM; ROLE: cm (negotiator and job queue daemon) or
#                                        exec (an execute-node daemon); EXTRA: further lines
#   zq_hosts_start WORK BUILD I          the master of host I (zqctl start, or the master)
#   zq_hosts_stop WORK BUILD I           stops it; fails unless every daemon of the host ended
#   zq_hosts_cleanup WORK                kills what is left, deletes the namespaces, stops
#                                        munged, removes WORK

# shellcheck source=scripts/one-machine.sh
source "$(dirname "${BASH_SOURCE[0]}")/one-machine.sh"

# The hosts' subnet: private, and only ever on the bridge of the demo's own namespace.
ZQ_HOSTS_NET=${ZQ_HOSTS_NET:-10.231.7}

zq_hosts_possible() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "network namespaces need root"
    return 1
  fi
  if ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then
    echo "there is no \`ip netns\` here (iproute2)"
    return 1
  fi
  if ! command -v unshare >/dev/null || ! command -v nsenter >/dev/null; then
    echo "there is no \`unshare\` or \`nsenter\` here (util-linux)"
    return 1
  fi
  local probe=zqprobe$$
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "this machine does not let a network namespace be made (a container without the right?)"
    return 1
  fi
  if ! ip -n "$probe" link add zqbr type bridge 2>/dev/null; then
    ip netns delete "$probe" 2>/dev/null
    echo "this machine's kernel makes no bridges"
    return 1
  fi
  ip netns delete "$probe"
}

zq_hosts_make() {
  local work=$1 count=$2 tag="zqd$$" i ns
  mkdir -p "$work"
  : >"$work/hosts"
  ip netns add "${tag}_hub" || return 1
  echo "${tag}_hub" >"$work/namespaces"
  ip -n "${tag}_hub" link set lo up
  ip -n "${tag}_hub" link add br0 type bridge
  ip -n "${tag}_hub" link set br0 up
  for i in $(seq "$count"); do
    ns="${tag}_$i"
    ip netns add "$ns" || return 1
    echo "$ns" >>"$work/namespaces"
    ip -n "$ns" link set lo up
    # The host's end is made in the hub and moved into the host.
    ip -n "${tag}_hub" link add "h$i" type veth peer name eth0 netns "$ns" || return 1
    ip -n "${tag}_hub" link set "h$i" master br0
    ip -n "${tag}_hub" link set "h$i" up
    ip -n "$ns" addr add "$ZQ_HOSTS_NET.$((10 + i))/24" dev eth0
    ip -n "$ns" link set eth0 up
    echo "$ns $ZQ_HOSTS_NET.$((10 + i))" >>"$work/hosts"
  done
}

zq_hosts_ns() { sed -n "${2}p" "$1/hosts" | cut -d' ' -f1; }
zq_hosts_addr() { sed -n "${2}p" "$1/hosts" | cut -d' ' -f2; }

# In the host's network namespace, with its host name (a UTS namespace of the command's own).
zq_hosts_on() {
  local work=$1 i=$2
  shift 2
  # nsenter, not `ip netns exec`: that one mounts a /sys of its own, without the cgroup
  # hierarchy in which the execute-node daemon holds each step.
  nsenter --net="/run/netns/$(zq_hosts_ns "$work" "$i")" unshare --uts \
    sh -c 'hostname "$1" && shift && exec "$@"' sh "$(zq_hosts_addr "$work" "$i")" "$@"
}

zq_hosts_config() {
  local work=$1 build=$2 i=$3 cm=$4 role=$5 extra=${6:-}
  local m=$work/m$i machines="" h
  mkdir -p "$m/comm" "$m/spool" "$m/execute" "$m/log"
  chmod 0755 "$m" "$m/spool" "$m/log"
  chmod 0777 "$m/comm"
  chmod 0711 "$m/execute"
  for h in $(seq "$(wc -l <"$work/hosts")"); do machines+=" $(zq_hosts_addr "$work" "$h")"; done
  {
    cat <<CONF
# Host $i of the cluster ($(zq_hosts_addr "$work" "$i")): $([[ $role == cm ]] && echo "the central manager, with the job queue daemon" || echo "an execute machine")
MACHINE_LIST =$machines
CENTRAL_MANAGER_LIST = $(zq_hosts_addr "$work" "$cm")
ADMIN_FILE = $work/Zorq_admin
ZORQ_ADMIN = root
ZORQ_USERID = root
MUNGE_SOCKET = $(cat "$work/munge.socket")
COMM = $m/comm
SPOOL = $m/spool
EXECUTE = $m/execute
LOG = $m/log
HISTORY = $m/spool/history
ACCT = A_ON
MAIL_FILE = $m/log/mail
BIN = $build
MASTER = $build/master/Zorq_master
NEGOTIATOR = $build/cm/Zorq_negotiator
SCHEDD = $build/schedd/Zorq_schedd
STARTD = $build/startd/Zorq_startd
STARTER = $build/starter/Zorq_starter
KBDD = $build/kbdd/Zorq_kbdd
CHECKPRIV_PROGRAM = $build/helpers/zqcheckpriv
MASTER_LOG = $m/log/MasterLog
NEGOTIATOR_LOG = $m/log/NegotiatorLog
SCHEDD_LOG = $m/log/SchedLog
STARTD_LOG = $m/log/StartLog
STARTER_LOG = $m/log/StarterLog
NEGOTIATOR_DEBUG = D_FULLDEBUG
SCHEDD_DEBUG = D_FULLDEBUG
STARTD_DEBUG = D_FULLDEBUG
STARTER_DEBUG = D_STARTER
# Each host has its own addresses: the same ports on every one.
MASTER_STREAM_PORT = 9616
MASTER_DGRAM_PORT = 9617
NEGOTIATOR_STREAM_PORT = 9614
NEGOTIATOR_COLLECTOR_PORT = 9612
SCHEDD_STREAM_PORT = 9605
SCHEDD_STATUS_PORT = 9606
STARTD_STREAM_PORT = 9611
NEGOTIATOR_INTERVAL = 2
SCHEDD_INTERVAL = 5
POLLING_FREQUENCY = 1
POLLS_PER_UPDATE = 5
KBDD_RUNS_HERE = false
CONF
    if [[ $role == cm ]]; then
      printf 'SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n'
    else
      printf 'SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\n'
    fi
    printf '%s\n' "$extra"
  } >"$m/Zorq_config"
}

# The daemons of host i: those whose environment names its configuration.
zq_hosts_processes() { zq_cluster_processes "$1/m$2"; }

zq_hosts_start() {
  local work=$1 build=$2 i=$3 pid zqctl _
  local conf=$work/m$i/Zorq_config
  if zqctl=$(zq_tool "$build" zqctl); then
    if ! zq_hosts_on "$work" "$i" env ZORQ_CONFIG="$conf" "$zqctl" start >>"$work/m$i/log/master.out" 2>&1; then
      echo "   zqctl start failed on host $i:" >&2
      sed 's/^/   /' "$work/m$i/log/master.out" >&2 2>/dev/null || true
      return 1
    fi
  else
    zq_hosts_on "$work" "$i" env ZORQ_CONFIG="$conf" setsid "$build/master/Zorq_master" -f \
      >>"$work/m$i/log/master.out" 2>&1 </dev/null &
  fi
  # A loaded machine may take a while to start a sanitized master.
  for _ in $(seq 300); do
    for pid in $(zq_hosts_processes "$work" "$i"); do
      if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$build/master/Zorq_master" ]]; then
        echo "$pid" >"$work/m$i/master.pid"
        return 0
      fi
    done
    sleep 0.1
  done
  echo "   the master of host $i cannot be found; its output:" >&2
  sed 's/^/   /' "$work/m$i/log/master.out" >&2 2>/dev/null || true
  return 1
}

zq_hosts_stop() {
  local work=$1 build=$2 i=$3 zqctl pid left _
  pid=$(cat "$work/m$i/master.pid" 2>/dev/null || true)
  if zqctl=$(zq_tool "$build" zqctl); then
    zq_hosts_on "$work" "$i" env ZORQ_CONFIG="$work/m$i/Zorq_config" "$zqctl" stop >/dev/null 2>&1 ||
      { [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null; }
  elif [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  for _ in $(seq 900); do
    left=$(zq_hosts_processes "$work" "$i")
    [[ -z $left ]] && break
    sleep 0.1
  done
  if [[ -n $left ]]; then
    echo "   these processes of host $i did not end within 90 seconds (now killed):" >&2
    # shellcheck disable=SC2086
    ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | sed 's/^/     /' >&2
    # shellcheck disable=SC2086
    kill -9 $left 2>/dev/null || true
    return 1
  fi
  rm -f "$work/m$i/master.pid"
}

zq_hosts_cleanup() {
  local work=$1 root m pid left ns
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  for m in "$work"/m[0-9]*; do
    [[ -d $m ]] || continue
    pid=$(cat "$m/master.pid" 2>/dev/null || true)
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
      # shellcheck disable=SC2046
      kill -9 $(zq_descendants "$pid") 2>/dev/null || true
    fi
    left=$(zq_cluster_processes "$m")
    # shellcheck disable=SC2086
    [[ -z $left ]] || kill -9 $left 2>/dev/null || true
    zq_cluster_cgroups_remove "$m"
  done
  if [[ -f $work/namespaces ]]; then
    while read -r ns; do ip netns delete "$ns" 2>/dev/null || true; done <"$work/namespaces"
  fi
  if [[ -d $work/munge ]]; then "$root/platform/munge/private-munged.sh" stop "$work/munge" || true; fi
  rm -rf "$work"
}
