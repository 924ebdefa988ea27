#!/usr/bin/env bash
# Shows the system at work on this machine, on loopback only: a private munged, the negotiator
# started from a configuration in a temporary directory, its log, and an orderly stop.
# Grows into the one-machine cluster demo as the other daemons arrive.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/zorq-demo.XXXXXX)
neg_pid=""
cleanup() {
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
stream=$(free_port)
collector=$(free_port)
cat >"$work/Zorq_config" <<CONF
# A one-machine cluster on loopback.
MACHINE_LIST = localhost
CENTRAL_MANAGER_LIST = localhost
MUNGE_SOCKET = $socket
COMM = $work/comm
NEGOTIATOR_STREAM_PORT = $stream
NEGOTIATOR_COLLECTOR_PORT = $collector
NEGOTIATOR_LOG = $work/NegotiatorLog
NEGOTIATOR_DEBUG = D_ALWAYS D_DAEMON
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

echo "== stopping it with SIGTERM"
kill -TERM "$neg_pid"
rc=0
for _ in $(seq 100); do kill -0 "$neg_pid" 2>/dev/null || break; sleep 0.1; done
wait "$neg_pid" || rc=$?
neg_pid=""
echo "   exit status $rc"
echo "== negotiator log:"
cat "$work/NegotiatorLog" "$work/negotiator.out" 2>/dev/null | sed 's/^/   /' | tail -n 40
exit "$rc"
