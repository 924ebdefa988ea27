#!/usr/bin/env bash
# Starts or stops a private munged in DIR (its own key, socket, log and pid file), for the
# demo and for tests run by hand. Prints the socket path on start; point ZORQ_MUNGE_SOCKET
# at it.
#
# Usage: private-munged.sh start DIR | stop DIR
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
munged=$(command -v munged || echo /usr/sbin/munged)
case $cmd in
  start)
    mkdir -p "$dir"
    chmod 700 "$dir"
    [[ -f $dir/munge.key ]] || { head -c 128 /dev/urandom >"$dir/munge.key"; chmod 600 "$dir/munge.key"; }
    # Every transaction costs four credentials: more threads than munged's default keep the
    # proofs of a busy cluster from waiting on one another.
    "$munged" --force --num-threads=8 --socket="$dir/munge.socket" --key-file="$dir/munge.key" \
      --log-file="$dir/munged.log" --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed"
    for _ in $(seq 100); do
      if munge -S "$dir/munge.socket" -n </dev/null >/dev/null 2>&1; then
        echo "$dir/munge.socket"
        exit 0
      fi
      sleep 0.1
    done
    echo "$0: munged in $dir did not answer" >&2
    exit 1
    ;;
  stop)
    [[ -f $dir/munged.pid ]] || exit 0
    pid=$(cat "$dir/munged.pid")
    kill "$pid" 2>/dev/null || exit 0
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
