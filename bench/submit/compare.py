#!/usr/bin/env python3
"""Submission through the real tools, this system against Slurm, in one run (by hand, not a test).

For each system and each number of clients (1 and 8 by default) it starts fresh daemons on
loopback, in a directory of its own with a private munged, and submits N one-step jobs that
stay queued: C clients at once, each running the submit tool (zqsubmit / sbatch) again as soon
as the last one returned. The jobs stay queued throughout, so the queue grows from 0 to N.

Zorq        scripts/one-machine.sh's cluster (master, negotiator, job queue daemon, execute
            machine); the jobs require more memory than the machine has, so none starts.
Slurm       bench/e2e/slurm_one_node.py's node (the Debian packages, installed by
            bench/submit/install-slurm.sh), the jobs submitted held (sbatch -H).

Per run it prints jobs/s, the 50th and 99th percentiles of one submission (the tool started
to the tool ended), and the rate in each fifth of the run (so 0-2,000 queued ... 8,000-10,000
for N = 10,000): a rate that falls as the queue grows shows there. Then the ratios of this
system to Slurm, side by side.

Usage: bench/submit/compare.py [--build build-rel] [--jobs 10000] [--clients 1,8]
                               [--only zorq|slurm] [--user nobody]
Run as root.
"""
import argparse
import concurrent.futures
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(ROOT, "scripts", "one-machine.sh")
sys.path.insert(0, os.path.join(ROOT, "bench", "e2e"))
import slurm_one_node  # noqa: E402  (the Slurm node the end-to-end benchmarks run too)


def sh(script, *args):
    cmd = ["bash", "-c", f'source "{LIB}"; ' + script, "bench", *args]
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] if v else 0.0


def drive(n, clients, command, cwd, env, user):
    """Runs command as user n times from clients threads at once: (seconds, latencies ms, end
    times, failures with their output). The ids are set in the forked child (no runuser, whose
    session set-up would cost more than a submission)."""
    pw = pwd.getpwnam(user)
    env = dict(env, HOME=pw.pw_dir, USER=user, LOGNAME=user)

    def one(_):
        t0 = time.monotonic()
        r = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                           user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])
        t1 = time.monotonic()
        return t0, t1, r.returncode, r.stdout + r.stderr

    start = time.monotonic()
    lat, ends, failed = [], [], []
    pool = concurrent.futures.ThreadPoolExecutor(clients)
    try:
        for t0, t1, rc, out in pool.map(one, range(n)):
            lat.append((t1 - t0) * 1000)
            ends.append(t1)
            if rc != 0:
                failed.append(out.strip())
    finally:
        # A stop (SIGTERM) drops the submissions not begun yet.
        pool.shutdown(wait=True, cancel_futures=True)
    return time.monotonic() - start, lat, sorted(ends), failed


def fifths(ends, start):
    """Jobs/s in each fifth of the jobs, in order."""
    n = len(ends)
    out, prev = [], start
    for k in range(1, 6):
        last = ends[k * n // 5 - 1]
        out.append((n // 5) / max(last - prev, 1e-9))
        prev = last
    return out


def report(name, clients, n, secs, lat, ends, failed):
    rates = fifths(ends, ends[0] - lat[0] / 1000 if ends else 0)
    row = {"rate": n / secs, "p50": quantile(lat, .5), "p99": quantile(lat, .99),
           "fifths": rates, "failed": len(failed)}
    print(f"{name:6} clients {clients}  N {n}  {row['rate']:7.1f} jobs/s  p50 {row['p50']:6.2f} ms  "
          f"p99 {row['p99']:7.2f} ms  per fifth " + " ".join(f"{r:6.1f}" for r in rates) +
          f"  failed {len(failed)}", flush=True)
    for out in failed[:3]:
        print("   " + out.replace("\n", "\n   "))
    return row


def run_zorq(build, n, clients, user):
    work = tempfile.mkdtemp(prefix="zorq-submit.")
    # The negotiator logs at D_FULLDEBUG, which tells when the cluster is up.
    extra = "SCHEDD_DEBUG = D_ALWAYS\nSTARTD_DEBUG = D_ALWAYS\n"
    try:
        sh('zq_cluster_config "$1" "$2" "$3"', work, build, extra)
        sh('zq_cluster_start "$1" "$2"', work, build)
        sh('zq_cluster_wait_up "$1" 60 || { echo "the cluster did not come up" >&2; exit 1; }', work)
        jobs = os.path.join(work, "jobs")
        os.mkdir(jobs)
        jcf = os.path.join(jobs, "held.cmd")
        with open(jcf, "w") as f:
            # No machine has this much memory: the job stays idle in the queue.
            f.write("#!/bin/sh\n# @ executable = /bin/true\n"
                    "# @ requirements = (Memory > 100000000)\n# @ queue\n")
        shutil.chown(jobs, user)
        shutil.chown(jcf, user)
        env = dict(os.environ, ZORQ_CONFIG=os.path.join(work, "Zorq_config"))
        cmd = [os.path.join(build, "commands", "zqsubmit"), "-q", jcf]
        return drive(n, clients, cmd, jobs, env, user)
    finally:
        try:
            sh('zq_cluster_stop "$1" "$2"', work, build)
        except subprocess.CalledProcessError:
            pass
        sh('zq_cluster_cleanup "$1"', work)


def run_slurm(n, clients, user):
    work = tempfile.mkdtemp(prefix="slurm-submit.")
    node = slurm_one_node.SlurmNode(work, os.cpu_count())
    try:
        node.configure()
        node.start()
        jobs = os.path.join(work, "jobs")
        os.mkdir(jobs)
        shutil.chown(jobs, user)
        cmd = ["sbatch", "-H", "-Q", "-o", "/dev/null", "--wrap", "/bin/true"]
        return drive(n, clients, cmd, jobs, node.env, user)
    finally:
        node.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-rel"))
    ap.add_argument("--jobs", type=int, default=10000)
    ap.add_argument("--clients", default="1,8")
    ap.add_argument("--only", choices=["zorq", "slurm"])
    ap.add_argument("--user", default="nobody")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    build = os.path.abspath(a.build)
    if a.only != "zorq":
        print("peer:", slurm_one_node.install())
    results = {}
    for clients in [int(c) for c in a.clients.split(",")]:
        if a.only != "slurm":
            results[("zorq", clients)] = report("zorq", clients, a.jobs,
                                                *run_zorq(build, a.jobs, clients, a.user))
        if a.only != "zorq":
            results[("slurm", clients)] = report("slurm", clients, a.jobs,
                                                 *run_slurm(a.jobs, clients, a.user))
    if a.only is None:
        print("\nratios zorq / slurm (throughput higher is better, latency lower is better)")
        for clients in [int(c) for c in a.clients.split(",")]:
            z, s = results[("zorq", clients)], results[("slurm", clients)]
            print(f"clients {clients}: throughput {z['rate'] / s['rate']:.2f}x  "
                  f"p50 {z['p50']:.2f} ms vs {s['p50']:.2f} ms  "
                  f"p99 {z['p99']:.2f} ms vs {s['p99']:.2f} ms  "
                  f"last fifth / first fifth zorq {z['fifths'][4] / z['fifths'][0]:.2f} "
                  f"slurm {s['fifths'][4] / s['fifths'][0]:.2f}")
    sys.exit(1 if any(r["failed"] for r in results.values()) else 0)


if __name__ == "__main__":
    main()
