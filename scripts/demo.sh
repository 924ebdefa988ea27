#!/usr/bin/env bash
# Shows the system at work on this machine, on loopback only: a private munged, the negotiator
# and the job queue daemon started from a configuration in a temporary directory, the job
# queue daemon announcing itself and reporting to the negotiator, their logs, and an orderly
# stop. Grows into the one-machine cluster demo as the other daemons arrive.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/zorq-demo.XXXXXX)
neg_pid=""
schedd_pid=""
cleanup() {
  [[ -n $schedd_pid ]] && kill -9 "$schedd_pid" 2>/dev/null || true
  [[ -n $neg_pid ]] && kill -9 "$neg_pid" 2>/dev/null || true
  "$root/platform/munge/private-munged.sh" stop "$work/munge" || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

echo "== message catalogue: $build/nls/zorq.cat"
echo "== private munged in $work/munge"
socket=$("$root/platform/munge/private-munged.sh" start "$work/munge")
mkdir -m 0700 "$work/comm"
mkdir -m 0700 "$work/spool"
stream=$(free_port)
collector=$(free_port)
schedd_stream=$(free_port)
schedd_status=$(free_port)
# The daemons name themselves by this machine's host name, which the cluster must list; the
# demo keeps to loopback, so it uses that name only when it resolves to a loopback address.
me=$(hostname)
if getent hosts "$me" | awk '{print $1}' | grep -qv '^127\.'; then me=localhost; fi
cat >"$work/Zorq_config" <<CONF
# A one-machine cluster on loopback.
MACHINE_LIST = $me
CENTRAL_MANAGER_LIST = $me
MUNGE_SOCKET = $socket
COMM = $work/comm
NEGOTIATOR_STREAM_PORT = $stream
NEGOTIATOR_COLLECTOR_PORT = $collector
NEGOTIATOR_LOG = $work/NegotiatorLog
NEGOTIATOR_DEBUG = D_ALWAYS D_DAEMON
NEGOTIATOR_INTERVAL = 5
SPOOL = $work/spool
SCHEDD_STREAM_PORT = $schedd_stream
SCHEDD_STATUS_PORT = $schedd_status
SCHEDD_LOG = $work/ScheddLog
SCHEDD_INTERVAL = 2
ZORQ_USERID = $(id -un)
CONF
echo "== configuration ($work/Zorq_config):"
sed 's/^/   /' "$work/Zorq_config"

echo "== starting Zorq_negotiator (stream port $stream, collector port $collector)"
ZORQ_CONFIG=$work/Zorq_config "$build/cm/Zorq_negotiator" -f -c "$work/comm" >"$work/negotiator.out" 2>&1 &
neg_pid=$!
for _ in $(seq 100); do
  listening "$stream" && listening "$collector" && break
  sleep 0.1
done
if listening "$stream" && listening "$collector"; then
  echo "   listening on 127.0.0.1:$stream and 127.0.0.1:$collector, local socket:"
  ls -l "$work/comm" | sed 's/^/   /'
else
  echo "   the negotiator did not start listening; its output:" >&2
  cat "$work/negotiator.out" >&2
  exit 1
fi

echo "== starting Zorq_schedd (stream port $schedd_stream, status port $schedd_status)"
ZORQ_CONFIG=$work/Zorq_config "$build/schedd/Zorq_schedd" -f -c "$work/comm" >"$work/schedd.out" 2>&1 &
schedd_pid=$!
for _ in $(seq 100); do
  listening "$schedd_stream" && break
  sleep 0.1
done
if ! listening "$schedd_stream"; then
  echo "   the job queue daemon did not start listening; its output:" >&2
  cat "$work/schedd.out" >&2
  exit 1
fi
echo "   listening on 127.0.0.1:$schedd_stream; its spool:"
ls -l "$work/spool" | sed 's/^/   /'
# Its reset (22) and a machine report (19) reach the negotiator within a report interval.
for _ in $(seq 50); do
  grep -q "ScheddInfo" "$work/NegotiatorLog" "$work/negotiator.out" 2>/dev/null && break
  sleep 0.1
done

stop() {  # name pid
  kill -TERM "$2"
  local rc=0
  for _ in $(seq 150); do kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
  wait "$2" || rc=$?
  echo "   $1 exit status $rc"
  return "$rc"
}
echo "== stopping them with SIGTERM"
rc=0
stop Zorq_schedd "$schedd_pid" || rc=$?
schedd_pid=""
stop Zorq_negotiator "$neg_pid" || rc=$?
neg_pid=""
echo "== job queue daemon log:"
cat "$work/ScheddLog" "$work/schedd.out" 2>/dev/null | sed 's/^/   /' | tail -n 30
echo "== negotiator log:"
cat "$work/NegotiatorLog" "$work/negotiator.out" 2>/dev/null | sed 's/^/   /' | tail -n 40
exit "$rc"
