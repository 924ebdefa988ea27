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
to the tool ended), the rate in each fifth of the run (so 0-2,000 queued ... 8,000-10,000
for N = 10,000): a rate that falls as the queue grows shows there, the CPU one run of the tool
and the queue's daemon (Zorq_schedd, slurmctld) used per job, and what that daemon grew by per
queued job (resident memory after the last submission
less before the first, over N). Then the ratios of this system to Slurm, side by side.
With --slowest K the K slowest submissions are listed with when they began (seconds into the
run), to be matched with the daemons' logs; --dir makes the daemons' directories under DIR
(e.g. /dev/shm, to take the disk out of the figures) and --keep keeps them.

Usage: bench/submit/compare.py [--build build-rel] [--jobs 10000] [--clients 1,8]
                               [--only zorq|slurm] [--user nobody] [--slowest K] [--dir DIR]
                               [--keep] [--config LINE]...
Run as root.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import pwd
import resource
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
    # Its complaints (a cluster that did not come up, and why) go to this one's error output.
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] if v else 0.0


def rss_kb(pid):
    """The resident memory of process pid in KB, 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def settled_rss_kb(pid):
    """RSS once it has not changed for half a second (at most 30 s)."""
    last = rss_kb(pid)
    for _ in range(60):
        time.sleep(0.5)
        now = rss_kb(pid)
        if now == last:
            break
        last = now
    return last


def _one(job):
    """One run of the tool in a client process: (began, ended, exit status, output, the CPU
    seconds the tool used)."""
    command, cwd, env, uid, gid = job
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                       user=uid, group=gid, extra_groups=[])
    t1 = time.monotonic()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return t0, t1, r.returncode, r.stdout + r.stderr, cpu


def cpu_seconds(pid):
    """The CPU time process pid has used (user and system), 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def drive(n, clients, command, cwd, env, user, daemon_pid=0):
    """Runs command as user n times from clients processes at once: (seconds, latencies ms, end
    times, failures with their output, start times, the daemon's RSS in KB before and after).
    The ids are set in the forked child (no runuser, whose session set-up would cost more than
    a submission). Each client is a process of its own: as threads of one interpreter the
    clients shared its lock and its forks, which held 8 of them to some 260 runs of /bin/true
    a second, p50 26 ms (load 50), whatever the tool ran."""
    pw = pwd.getpwnam(user)
    env = dict(env, HOME=pw.pw_dir, USER=user, LOGNAME=user)
    job = (command, cwd, env, pw.pw_uid, pw.pw_gid)

    rss_before = settled_rss_kb(daemon_pid) if daemon_pid else 0
    daemon_cpu = cpu_seconds(daemon_pid) if daemon_pid else 0.0
    tool_cpu = 0.0
    pool = concurrent.futures.ProcessPoolExecutor(
        clients, mp_context=multiprocessing.get_context("fork"))
    # The clients are up before the clock starts.
    for f in [pool.submit(time.sleep, 0.2) for _ in range(clients)]:
        f.result()
    start = time.monotonic()
    lat, ends, failed, begins = [], [], [], []
    try:
        for t0, t1, rc, out, cpu in pool.map(_one, [job] * n):
            tool_cpu += cpu
            lat.append((t1 - t0) * 1000)
            ends.append(t1)
            begins.append(t0 - start)
            if rc != 0:
                failed.append(out.strip())
    finally:
        # A stop (SIGTERM) drops the submissions not begun yet.
        pool.shutdown(wait=True, cancel_futures=True)
    took = time.monotonic() - start
    daemon_cpu = (cpu_seconds(daemon_pid) - daemon_cpu) if daemon_pid else 0.0
    rss_after = settled_rss_kb(daemon_pid) if daemon_pid else 0
    return (took, lat, sorted(ends), failed, begins, (rss_before, rss_after),
            (tool_cpu / n, daemon_cpu / n))


def fifths(ends, start):
    """Jobs/s in each fifth of the jobs, in order."""
    n = len(ends)
    out, prev = [], start
    for k in range(1, 6):
        last = ends[k * n // 5 - 1]
        out.append((n // 5) / max(last - prev, 1e-9))
        prev = last
    return out


def report(name, clients, n, slowest, secs, lat, ends, failed, begins, rss, cpu):
    rates = fifths(ends, ends[0] - lat[0] / 1000 if ends else 0)
    row = {"rate": n / secs, "p50": quantile(lat, .5), "p99": quantile(lat, .99),
           "fifths": rates, "failed": len(failed),
           "per_job": (rss[1] - rss[0]) * 1024.0 / n if rss[1] else 0.0}
    print(f"{name:6} clients {clients}  N {n}  {row['rate']:7.1f} jobs/s  p50 {row['p50']:6.2f} ms  "
          f"p99 {row['p99']:7.2f} ms  per fifth " + " ".join(f"{r:6.1f}" for r in rates) +
          f"  failed {len(failed)}", flush=True)
    row["tool_cpu"], row["daemon_cpu"] = cpu
    print(f"       CPU per job: the tool {cpu[0] * 1000:.2f} ms, the queue's daemon "
          f"{cpu[1] * 1000:.2f} ms")
    if rss[1]:
        print(f"       the queue's daemon: RSS {rss[0]} KB -> {rss[1]} KB, "
              f"{row['per_job']:.0f} bytes per queued job")
    if slowest:
        worst = sorted(range(len(lat)), key=lambda i: -lat[i])[:slowest]
        print("       slowest: " + ", ".join(f"{lat[i]:.1f} ms at {begins[i]:.3f} s"
                                            for i in sorted(worst)))
    for out in failed[:3]:
        print("   " + out.replace("\n", "\n   "))
    return row


def daemon_pid(work, program):
    """The pid of the cluster's process running program, or 0."""
    for pid in sh('zq_cluster_processes "$1"', work).split():
        if os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith(program):
            return int(pid)
    return 0


def run_zorq(build, n, clients, user, where=None, keep=False, config=()):
    work = tempfile.mkdtemp(prefix="zorq-submit.", dir=where)
    # The negotiator logs at D_FULLDEBUG, which tells when the cluster is up.
    extra = "SCHEDD_DEBUG = D_ALWAYS\nSTARTD_DEBUG = D_ALWAYS\n" + "".join(l + "\n" for l in config)
    try:
        sh('zq_cluster_config "$1" "$2" "$3"', work, build, extra)
        sh('zq_cluster_start "$1" "$2"', work, build)
        sh('zq_cluster_wait_up "$1" 300 || { echo "the cluster did not come up" >&2; exit 1; }', work)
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
        return drive(n, clients, cmd, jobs, env, user, daemon_pid(work, "Zorq_schedd"))
    finally:
        try:
            sh('zq_cluster_stop "$1" "$2"', work, build)
        except subprocess.CalledProcessError:
            pass
        if keep:
            subprocess.run(["bash", os.path.join(ROOT, "platform", "munge", "private-munged.sh"),
                            "stop", os.path.join(work, "munge")])
            print(f"       kept {work}")
        else:
            sh('zq_cluster_cleanup "$1"', work)


def run_slurm(n, clients, user, where=None, keep=False):
    work = tempfile.mkdtemp(prefix="slurm-submit.", dir=where)
    node = slurm_one_node.SlurmNode(work, os.cpu_count())
    try:
        node.configure()
        node.start()
        jobs = os.path.join(work, "jobs")
        os.mkdir(jobs)
        shutil.chown(jobs, user)
        cmd = ["sbatch", "-H", "-Q", "-o", "/dev/null", "--wrap", "/bin/true"]
        return drive(n, clients, cmd, jobs, node.env, user, node.procs[0].pid)
    finally:
        node.stop()
        if keep:
            print(f"       kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-rel"))
    ap.add_argument("--jobs", type=int, default=10000)
    ap.add_argument("--clients", default="1,8")
    ap.add_argument("--only", choices=["zorq", "slurm"])
    ap.add_argument("--user", default="nobody")
    ap.add_argument("--slowest", type=int, default=0, metavar="K",
                    help="list the K slowest submissions with when they began")
    ap.add_argument("--dir", default=None, help="where the daemons' directories are made")
    ap.add_argument("--keep", action="store_true", help="keep the daemons' directories")
    ap.add_argument("--config", action="append", default=[], metavar="LINE",
                    help="a configuration line added to Zorq's (e.g. SCHEDD = another build's)")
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
            results[("zorq", clients)] = report(
                "zorq", clients, a.jobs, a.slowest,
                *run_zorq(build, a.jobs, clients, a.user, a.dir, a.keep, a.config))
        if a.only != "zorq":
            results[("slurm", clients)] = report(
                "slurm", clients, a.jobs, a.slowest,
                *run_slurm(a.jobs, clients, a.user, a.dir, a.keep))
    if a.only is None:
        print("\nratios zorq / slurm (throughput higher is better, latency lower is better)")
        for clients in [int(c) for c in a.clients.split(",")]:
            z, s = results[("zorq", clients)], results[("slurm", clients)]
            print(f"clients {clients}: throughput {z['rate'] / s['rate']:.2f}x  "
                  f"p50 {z['p50']:.2f} ms vs {s['p50']:.2f} ms  "
                  f"p99 {z['p99']:.2f} ms vs {s['p99']:.2f} ms  "
                  f"memory per queued job {z['per_job']:.0f} vs {s['per_job']:.0f} bytes  "
                  f"last fifth / first fifth zorq {z['fifths'][4] / z['fifths'][0]:.2f} "
                  f"slurm {s['fifths'][4] / s['fifths'][0]:.2f}")
    sys.exit(1 if any(r["failed"] for r in results.values()) else 0)


if __name__ == "__main__":
    main()
