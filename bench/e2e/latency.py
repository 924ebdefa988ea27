#!/usr/bin/env python3
"""Latency of one trivial job on an idle one-machine cluster (run by hand, not a test).

The cluster is configured as `make demo` configures it (scripts/one-machine.sh with nothing
added: its negotiator interval, its four initiators), started under Zorq_master on loopback.
Jobs of one /bin/true step are submitted one at a time with zqsubmit, as an ordinary user; each
is followed until its step's record is in the history file (Completed) before the next one is
submitted. Per job it takes the time from the start of zqsubmit to that record and, from the
daemons' logs, where it went:

  submit      zqsubmit started -> zqsubmit returned with the job id
  dispatch    zqsubmit returned -> the negotiator sent the start order (JobStart, 3)
  run         start order sent -> the execute-node daemon heard the step's tasks end
  completion  tasks ended -> the step's record in the history file

and, from the execute-node daemon's log, the starter's share of it:

  starter     start order sent -> the execute-node daemon started the step's starter
  set-up      starter started -> the step is Ready here
  to-running  Ready -> Running here
  program     Running -> the user's tasks ended
  to-complete tasks ended -> Completed here
  exit        Completed here -> the execute-node daemon saw the starter end
  report      Completed here -> the step's record in the history file

The machine's load average is printed before and after: the machine may be shared.

With --gap the next job is submitted that many seconds after the last one completed (the
cluster idle meanwhile); without it at once. --jitter adds a random 0 to that many seconds to
each gap, so that submissions fall at every point between the negotiator's own timed cycles
(a fixed gap keeps one phase to them for the whole run).

Usage: bench/e2e/latency.py [--build build-release] [--jobs 20] [--gap 0] [--jitter 0]
                            [--user nobody]
Run as root (the master and the starter's identity switch need it).
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import ROOT, History, describe, first_times, start_cluster, stop_cluster  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def tail(values):
    """The 90th percentile, which describe does not print."""
    if not values:
        return ""
    values = sorted(values)
    return f"   p90 {values[min(len(values) - 1, int(0.9 * len(values)))] * 1000:8.1f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--jobs", type=int, default=20)
    ap.add_argument("--user", default="nobody")
    ap.add_argument("--gap", type=float, default=0.0,
                    help="seconds from one job's completion to the next submission")
    ap.add_argument("--jitter", type=float, default=0.0,
                    help="a random 0 to this many seconds added to each gap")
    ap.add_argument("--timeout", type=int, default=60, help="seconds one job may take")
    ap.add_argument("--keep", action="store_true", help="keep the cluster directory")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the master and the starter's identity switch need it")
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="zorq-latency.")
    try:
        # Exactly the demo's configuration: nothing added.
        jobs, jcf, env, zqsubmit = start_cluster(work, build, "", a.user)
        history = History(os.path.join(work, "spool", "history"))
        print(f"{a.jobs} jobs one at a time on the demo's configuration, build {build}")
        print(f"load average before: {load()}")
        steps = {}
        total = {}
        for i in range(a.jobs):
            if i and (a.gap > 0 or a.jitter > 0):
                time.sleep(a.gap + random.uniform(0, a.jitter))
            t0 = time.time()
            r = subprocess.run(["runuser", "-u", a.user, "--", zqsubmit, jcf], cwd=jobs, env=env,
                               capture_output=True, text=True)
            t1 = time.time()
            m = re.search(r'The job "([^"]+)"', r.stdout)
            if not m:
                print("a submission failed:\n" + r.stdout + r.stderr)
                break
            step = m.group(1) + ".0"
            steps[step] = (t0, t1)
            deadline = t0 + a.timeout
            while time.time() < deadline:
                history.poll()
                if step in history.seen:
                    break
                time.sleep(0.002)
            if step not in history.seen:
                print(f"step {step} did not complete within {a.timeout} s")
                break
            total[step] = history.seen[step] - t0
        log = lambda n: os.path.join(work, "log", n)
        dispatched = first_times(log("NegotiatorLog"),
                                 re.compile(r"Sent JobStart \(3\) to schedd on \S+ for step (\S+),"))
        ended = first_times(log("StartLog"), re.compile(r"the user's tasks of step (\S+) have ended"))
        for s, t in first_times(log("StartLog"), re.compile(r"step (\S+) is Completed here")).items():
            ended[s] = min(t, ended.get(s, t))
        startlog = log("StartLog")
        at = lambda pattern: first_times(startlog, re.compile(pattern))
        forked = at(r"started \S+ for step (\S+), pid")
        ready = at(r"step (\S+) is Ready here")
        running = at(r"step (\S+) is Running here")
        tasks_ended = at(r"the user's tasks of step (\S+) have ended")
        completed = at(r"step (\S+) is Completed here")
        exited = at(r"the starter \d+ of step (\S+) ended")
        done = history.seen
        between = lambda a, b: [b[s] - a[s] for s in steps if s in a and s in b]
        stages = {
            "submit": [t1 - t0 for (t0, t1) in steps.values()],
            "dispatch": [dispatched[s] - steps[s][1] for s in steps if s in dispatched],
            "run": [ended[s] - dispatched[s] for s in steps if s in ended and s in dispatched],
            "completion": [done[s] - ended[s] for s in steps if s in done and s in ended],
            "total": list(total.values()),
            "starter": between(dispatched, forked),
            "set-up": between(forked, ready),
            "to-running": between(ready, running),
            "program": between(running, tasks_ended),
            "to-complete": between(tasks_ended, completed),
            "exit": between(completed, exited),
            "report": between(completed, done),
        }
        print("where the time goes (per job; log stamps are to the millisecond):")
        for name, values in stages.items():
            print(describe(name, values) + tail(values))
        print(f"load average after: {load()}")
        if total:
            under = sum(1 for v in total.values() if v < 1.0)
            print(f"{under} of {len(total)} jobs from zqsubmit to Completed in under 1 s")
        if a.keep:
            print(f"cluster directory kept: {work}")
    finally:
        stop_cluster(work, build, a.keep)


if __name__ == "__main__":
    main()
