#!/usr/bin/env python3
"""End-to-end throughput of N trivial jobs on one machine (run by hand, not a test).

Starts a one-machine cluster on loopback (scripts/one-machine.sh: a private munged, every
daemon under Zorq_master, enough initiators), submits N jobs of one /bin/true step with
zqsubmit from several submitters at once, as an ordinary user, and follows each step through
the daemons' logs and the history file:

  submit      zqsubmit started -> zqsubmit returned with the job id
  announce    zqsubmit returned -> the negotiator took the job in (JobNew, 7); the job queue
              daemon hands the job on as it answers, so the negotiator often has it before the
              tool has ended: those count 0 here, and how many they were is told
  dispatch    the negotiator took the job in -> it sent the start order (JobStart, 3)
  run         start order sent -> the execute-node daemon heard the step's tasks end (or its
              final status, if that came first)
  completion  tasks ended -> the step's record in the job queue daemon's history file

and the run and the completion in parts: the start order (sent -> the execute-node daemon
started the starter), the starter's set-up (-> the step Ready), the task (-> its tasks ended),
the starter's end (-> the step Completed there), the report (-> Completed in the job queue
daemon) and the history (-> the step's record in the history file).

It prints the jobs per second (N over the time from the first submission to the last
completion) and, per stage, the mean and the 50th/95th percentiles. A stage no step reached
in this build is named, and the throughput is given up to the last stage reached.

It runs several rounds in a row (--rounds, 5 by default), each on fresh daemons in a new
directory; with --slurm each round is followed by the same round on Slurm (one node on
loopback, slurm_one_node.py), and the figures of both are printed side by side at the end.

Usage: bench/e2e/throughput.py [--build build-release] [--jobs 2000] [--submitters 8]
                               [--initiators 512] [--rounds 5] [--slurm] [--user nobody] [--runuser]
                               [--timeout 900] [--config LINE]...
Run as root (the master and the starter's identity switch need it).
"""
import argparse
import concurrent.futures
import datetime
import os
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(ROOT, "scripts", "one-machine.sh")


def sh(script, *args):
    """Runs a function of scripts/one-machine.sh with args; its standard output."""
    cmd = ["bash", "-c", f'source "{LIB}"; ' + script, "bench", *args]
    # Its complaints (a cluster that did not come up, and why) go to this one's error output.
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout


def stamp(line):
    """The log line's time stamp in seconds since the epoch (local time), or None."""
    m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ", line)
    if not m:
        return None
    return datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()


def first_times(path, pattern):
    """Step id -> the time stamp of the first line of path that matches pattern (group 1)."""
    out = {}
    try:
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode("latin-1")
                m = pattern.search(line)
                if m and m.group(1) not in out:
                    t = stamp(line)
                    if t is not None:
                        out[m.group(1)] = t
    except FileNotFoundError:
        pass
    return out


class Tail:
    """Reads what a growing file gained since the last call, so that polling it stays cheap
    (reading the whole history each time lagged seconds behind the daemons at N = 2,000)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def new_bytes(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return b""
        self.offset += len(data)
        return data


class History(Tail):
    """When each job's own record first appeared in the history file: XDR records in record
    marking, each of one job with the recorded step. A record names other steps too (a
    machine's running steps, while they still run), so a step counts as recorded only in its
    own job's record: the record's first string is the job's name, its step the first string
    that begins with that name and a dot."""

    def __init__(self, path):
        super().__init__(path)
        self.seen = {}
        self.record = b""

    def poll(self):
        now = time.time()
        data = self.rest + self.new_bytes()
        off = 0
        while len(data) - off >= 4:
            header = int.from_bytes(data[off:off + 4], "big")
            length = header & 0x7FFFFFFF
            if len(data) - off - 4 < length:
                break
            self.record += data[off + 4:off + 4 + length]
            off += 4 + length
            if header & 0x80000000:
                self.take(self.record, now)
                self.record = b""
        self.rest = data[off:]

    def take(self, record, now):
        names = re.findall(rb"[!-~]{3,}", record)
        job = next((r for r in names if re.fullmatch(rb"[\w-]+(\.[\w-]+)*\.\d+", r)), None)
        if job is None:
            return
        step = next((r for r in names if r.startswith(job + b".")), None)
        self.seen.setdefault(job.decode("latin-1"), now)
        if step:
            self.seen.setdefault(step.decode("latin-1"), now)


class Lines(Tail):
    """The first match of pattern (group 1) in each new line of a log."""

    def __init__(self, path, pattern):
        super().__init__(path)
        self.pattern = pattern
        self.found = set()

    def poll(self):
        lines = (self.rest + self.new_bytes()).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            m = self.pattern.search(line.decode("latin-1"))
            if m:
                self.found.add(m.group(1))


class Following:
    """Runs poll() every 50 ms on a thread of its own, under a lock that readers take too,
    while a round submits; stop() ends it."""

    def __init__(self, poll):
        self.lock = threading.Lock()
        self._stop = threading.Event()

        def loop():
            while not self._stop.is_set():
                with self.lock:
                    poll()
                time.sleep(0.05)

        self._thread = threading.Thread(target=loop, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()


def run_as(a, command, **kw):
    """Runs command as a.user: with its ids set in the forked child, or through runuser with
    --runuser (as the figures before this option were taken; runuser's session set-up costs
    some 10 ms per submission on a loaded machine, more than a submission, and bounds both
    systems' rates alike)."""
    if a.runuser:
        return subprocess.run(["runuser", "-u", a.user, "--"] + command, **kw)
    pw = pwd.getpwnam(a.user)
    kw["env"] = dict(kw.get("env") or os.environ, HOME=pw.pw_dir, USER=a.user, LOGNAME=a.user)
    return subprocess.run(command, user=pw.pw_uid, group=pw.pw_gid, extra_groups=[], **kw)


def submit_all(a, n, submit):
    """n submissions from a.submitters at once; the time they started and their results, the
    failures told. Each result is (id or None, start, end, output)."""
    start = time.time()
    with concurrent.futures.ThreadPoolExecutor(a.submitters) as pool:
        results = list(pool.map(submit, range(n)))
    took = time.time() - start
    failed = [r[3] for r in results if r[0] is None]
    if failed:
        print(f"  {len(failed)} submissions failed; the first said:\n{failed[0]}")
    ok = [r for r in results if r[0]]
    print(f"  submitted {len(ok)} jobs in {took:.2f} s ({len(ok) / took:.1f} per second)")
    return start, ok


def start_cluster(work, build, extra, user):
    """Configures (the demo's configuration and extra) and starts a one-machine cluster in work,
    with a job command file of one /bin/true step owned by user: the job directory, that file,
    the tools' environment and zqsubmit's path."""
    sh('zq_cluster_config "$1" "$2" "$3"', work, build, extra)
    sh('zq_cluster_start "$1" "$2"', work, build)
    sh('zq_cluster_wait_up "$1" 300 || { echo "the cluster did not come up" >&2; exit 1; }', work)
    jobs = os.path.join(work, "jobs")
    os.mkdir(jobs)
    jcf = os.path.join(jobs, "true.cmd")
    with open(jcf, "w") as f:
        # A wall clock limit, which the backfill scheduler needs to run a step at all (it
        # refuses one without it, and the refusal ends the job as quickly as a run would).
        f.write("#!/bin/sh\n# @ executable = /bin/true\n# @ wall_clock_limit = 00:10:00\n"
                "# @ queue\n")
    shutil.chown(jobs, user)
    shutil.chown(jcf, user)
    os.chmod(jcf, 0o755)
    env = dict(os.environ, ZORQ_CONFIG=os.path.join(work, "Zorq_config"))
    return jobs, jcf, env, os.path.join(build, "commands", "zqsubmit")


def stop_cluster(work, build, keep):
    """Stops the cluster of work; removes work unless kept (its munged is stopped either way)."""
    try:
        sh('zq_cluster_stop "$1" "$2"', work, build)
    except subprocess.CalledProcessError:
        pass
    if not keep:
        sh('zq_cluster_cleanup "$1"', work)
    else:
        subprocess.run(["bash", os.path.join(ROOT, "platform", "munge", "private-munged.sh"),
                        "stop", os.path.join(work, "munge")])


def describe(name, values):
    if not values:
        return f"  {name:<11} not reached in this build"
    values = sorted(values)
    p = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return (f"  {name:<11} mean {statistics.mean(values) * 1000:8.1f} ms   p50 {p(0.5) * 1000:8.1f} ms"
            f"   p95 {p(0.95) * 1000:8.1f} ms   ({len(values)} steps)")


# Lines of the daemons' logs that tell of a handshake or a delivery that failed: counted per
# round, so that a slow round shows what it waited for.
TROUBLES = [
    ("refused at the door", re.compile(r"transaction \d+ from \S+ \(claims host \S+\) refused: (.*)\.$")),
    ("header not sent", re.compile(r"Cannot send the header of transaction \d+ to \S+: (.*)$")),
    ("no connection", re.compile(r"Cannot connect to \S+ \(.*\) for transaction \d+: (.*)$")),
    ("transaction failed", re.compile(r"Transaction (\d+) to \S+ \(.*\) failed\.$")),
    ("delivery retried", re.compile(r"Delaying (\d+) seconds and retrying")),
    ("node unreachable", re.compile(r"HierarchicalCommunique: \S+ could not be reached")),
    ("opening evicted", re.compile(r"unproven connection from \S+ closed for a newer one")),
    ("too many connections", re.compile(r"closed: too many connections")),
    # A step the negotiator refuses ends as a run would: such a round measures no run.
    ("step refused", re.compile(r"cannot be scheduled because of the following reasons: (.*)$")),
]


def troubles(logdir):
    """Per kind of trouble line: the count and the commonest detail, over every log of a round."""
    found = {}
    for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
        path = os.path.join(logdir, name)
        if not os.path.isfile(path):
            continue
        # Every starter's log counts as one.
        name = re.sub(r"^(StarterLog)\..*", r"\1.*", name)
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode("latin-1").rstrip("\n")
                for kind, pattern in TROUBLES:
                    m = pattern.search(line)
                    if m:
                        detail = m.group(1) if m.groups() else ""
                        counts = found.setdefault((kind, name), {})
                        counts[detail] = counts.get(detail, 0) + 1
    return found


def zorq_round(a, build, n):
    """One round on fresh daemons in a new directory: n jobs submitted and followed to their
    history records. The round's figures (jobs per second, per stage)."""
    work = tempfile.mkdtemp(prefix="zorq-bench.")
    extra = (f"CLASS = No_Class({a.initiators})\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_ALWAYS\n"
             "STARTD_DEBUG = D_STARTD\nSTARTER_DEBUG = D_ALWAYS\nNEGOTIATOR_INTERVAL = 1\n"
             # one step per machine per negotiation: the next one starts at once
             "NEGOTIATOR_CYCLE_DELAY = 0\n" + "".join(line + "\n" for line in a.config))
    result = {"rate": 0.0}
    try:
        jobs, jcf, env, zqsubmit = start_cluster(work, build, extra, a.user)

        def submit(_):
            t0 = time.time()
            r = run_as(a, [zqsubmit, jcf], cwd=jobs, env=env, capture_output=True, text=True)
            t1 = time.time()
            m = re.search(r'The job "([^"]+)"', r.stdout)
            return (m.group(1) + ".0" if m else None), t0, t1, r.stdout + r.stderr

        log = lambda n: os.path.join(work, "log", n)
        refused_re = re.compile(r"refused the status of step (\S+);")
        # Steps end while others are still being submitted: the history is followed from the
        # start, by a thread of its own.
        history = History(os.path.join(work, "spool", "history"))
        refusals = Lines(log("StartLog"), refused_re)
        following = Following(lambda: (history.poll(), refusals.poll()))
        lock = following.lock
        start, results = submit_all(a, n, submit)
        steps = {r[0]: (r[1], r[2]) for r in results}

        heard_re = re.compile(r"Job (\S+) is to be put in jobpath Btree")
        sent = re.compile(r"Sent JobStart \(3\) to schedd on \S+ for step (\S+),")
        ended_re = re.compile(r"the user's tasks of step (\S+) have ended")
        done_re = re.compile(r"step (\S+) is Completed here")
        completed = {}
        deadline = time.time() + a.timeout
        while time.time() < deadline:
            with lock:
                completed = {s: history.seen[s] for s in steps if s in history.seen}
                refused = set(refusals.found)
            if len(completed) == len(steps):
                break
            # A build whose job queue daemon refuses the status reports ends no step.
            if len(refused) + len(completed) >= len(steps):
                break
            time.sleep(0.05)
        following.stop()
        dispatched = first_times(log("NegotiatorLog"), sent)
        heard = {j + ".0": t for j, t in first_times(log("NegotiatorLog"), heard_re).items()}
        # The starter may tell of the tasks' end after its final status: whichever came first.
        ended = first_times(log("StartLog"), ended_re)
        for s, t in first_times(log("StartLog"), done_re).items():
            ended[s] = min(t, ended.get(s, t))
        refused = first_times(log("StartLog"), refused_re)

        # The run and completion stages in parts: the start order's way to the execute-node
        # daemon, the starter, and the reports back to the job queue daemon.
        spawned = first_times(log("StartLog"), re.compile(r"started \S+ for step (\S+), pid"))
        ready = first_times(log("StartLog"), re.compile(r"step (\S+) is Ready here"))
        completed_here = first_times(log("StartLog"), re.compile(r"step (\S+) is Completed here"))
        schedd_done = first_times(log("SchedLog"), re.compile(
            r"Step (\S+): state change \S+->Running\(cur\)->Completed\(new\)"))
        parts = [("start order", dispatched, spawned), ("starter set-up", spawned, ready),
                 ("task", ready, ended), ("starter end", ended, completed_here),
                 ("report", completed_here, schedd_done), ("history", schedd_done, completed)]

        stages = {
            "submit": [t1 - t0 for (t0, t1) in steps.values()],
            "announce": [max(0.0, heard[s] - steps[s][1]) for s in steps if s in heard],
            "dispatch": [dispatched[s] - heard[s] for s in steps if s in dispatched and s in heard],
            "run": [ended[s] - dispatched[s] for s in steps if s in ended and s in dispatched],
            "completion": [completed[s] - ended[s] for s in steps if s in completed and s in ended],
        }
        for (kind, name), counts in sorted(troubles(os.path.join(work, "log")).items()):
            detail, most = max(counts.items(), key=lambda kv: kv[1])
            print(f"  {kind} in {name}: {sum(counts.values())}" +
                  (f" (most often: {detail[:100]}, {most})" if detail else ""))
        first = sum(1 for s in steps if s in heard and heard[s] < steps[s][1])
        print("  where the time goes (per step):")
        for name, values in stages.items():
            print("  " + describe(name, values))
        print(f"    ({first} of {len(steps)} jobs reached the negotiator before zqsubmit had ended)")
        print("  the run and the completion in parts:")
        for name, since, until in parts:
            print("  " + describe(name, [until[s] - since[s] for s in steps
                                         if s in since and s in until]))
        reached = {"completion": completed, "run": ended, "dispatch": dispatched}
        for name in ("completion", "run", "dispatch"):
            times = reached[name]
            if times:
                last = max(times.values())
                rate = len(times) / (last - start)
                print(f"  {rate:.1f} jobs per second from the first submission to the last {name} "
                      f"({len(times)} of {len(steps)} steps, {last - start:.2f} s)")
                if name == "completion":
                    result["rate"] = rate
                break
        if not completed:
            print("  no step reached Completed in this build" +
                  (f": the job queue daemon refused the status reports of {len(refused)} steps"
                   if refused else ""))
        if a.keep:
            print(f"  cluster directory kept: {work}")
    finally:
        stop_cluster(work, build, a.keep)
    return result


def slurm_round(a, n):
    """The same round on Slurm: one node with as many job slots as initiators, fresh daemons in
    a new directory, n jobs of /bin/true submitted with sbatch by the same submitters."""
    import slurm_one_node
    work = tempfile.mkdtemp(prefix="slurm-bench.")
    node = slurm_one_node.SlurmNode(work, a.initiators)
    result = {"rate": 0.0}
    try:
        node.configure()
        node.start()
        jobs = os.path.join(work, "jobs")
        os.mkdir(jobs)
        shutil.chown(jobs, a.user)

        submitted = []

        def submit(_):
            t0 = time.time()
            r = run_as(a, node.submit_command(jobs), cwd=jobs, env=node.env,
                       capture_output=True, text=True)
            job = node.job_id(r.stdout) if r.returncode == 0 else None
            if job:
                with lock:
                    submitted.append(job)
            return job, t0, time.time(), r.stderr

        # The controller is asked for the jobs' ends as the history is followed on the other
        # side, from the first submission on: a job ended early is forgotten MinJobAge seconds
        # later, and is then counted ended at the poll that found it gone. Twice a second: the
        # polls are requests the controller serves among the submissions.
        seen = {}
        lock = threading.Lock()
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                with lock:
                    ids = [j for j in submitted if j not in seen]
                ended = node.finished(ids) if ids else {}
                with lock:
                    for j, t in (ended or {}).items():
                        seen.setdefault(j, t)
                stop.wait(0.5)

        follower = threading.Thread(target=poll, daemon=True)
        follower.start()
        start, results = submit_all(a, n, submit)
        ids = [r[0] for r in results]
        deadline = time.time() + a.timeout
        while time.time() < deadline:
            with lock:
                done = [seen[j] for j in ids if j in seen]
            if len(done) == len(ids):
                break
            time.sleep(0.05)
        stop.set()
        follower.join()
        if done:
            last = max(done)
            result["rate"] = len(done) / (last - start)
            print(f"  {result['rate']:.1f} jobs per second from the first submission to the last "
                  f"completion ({len(done)} of {len(ids)} jobs, {last - start:.2f} s)")
        if a.keep:
            print(f"  Slurm directory kept: {work}")
    finally:
        node.stop()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--jobs", type=int, default=2000)
    ap.add_argument("--submitters", type=int, default=8)
    # The negotiator holds a step's initiator until the job queue daemon reports its end, some
    # seconds after it ran: fewer initiators than rate x that time cap the rate.
    ap.add_argument("--initiators", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=5, help="rounds in a row, each on fresh daemons")
    ap.add_argument("--slurm", action="store_true",
                    help="alternate each round with one on Slurm (its Debian packages are "
                         "installed when missing)")
    ap.add_argument("--user", default="nobody")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--runuser", action="store_true",
                    help="submit through runuser rather than with the ids set in the child")
    ap.add_argument("--keep", action="store_true", help="keep the cluster directories")
    ap.add_argument("--config", action="append", default=[], metavar="LINE",
                    help="a configuration line added to Zorq's (e.g. SCHEDD_DEBUG = D_SCHEDD)")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the master and the starter's identity switch need it")
    # A SIGTERM (a time-out) still stops the cluster and removes its directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    build = os.path.abspath(a.build)
    if a.slurm:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import slurm_one_node
        print("peer:", slurm_one_node.install())
    print(f"{a.rounds} rounds of {a.jobs} jobs from {a.submitters} submitters, {a.initiators} "
          f"initiators, build {build}")
    zorq, slurm = [], []
    for i in range(a.rounds):
        print(f"round {i + 1}: Zorq")
        zorq.append(zorq_round(a, build, a.jobs)["rate"])
        if a.slurm:
            print(f"round {i + 1}: Slurm")
            slurm.append(slurm_round(a, a.jobs)["rate"])
    print("jobs per second, round by round:")
    print("  Zorq  " + " ".join(f"{r:7.1f}" for r in zorq) +
          f"   median {statistics.median(zorq):.1f}")
    if slurm:
        print("  Slurm " + " ".join(f"{r:7.1f}" for r in slurm) +
              f"   median {statistics.median(slurm):.1f}")
        ratios = [z / s if s else float("inf") for z, s in zip(zorq, slurm)]
        print("  ratio " + " ".join(f"{r:7.2f}" for r in ratios) +
              f"   median {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
