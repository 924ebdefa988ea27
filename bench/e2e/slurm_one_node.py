"""Slurm on one node on loopback, the performance peer of the end-to-end benchmarks (imported
by throughput.py and latency.py; never by a test).

The Debian packages are installed when missing (bench/submit/install-slurm.sh), for the
benchmarks only. The cluster lives in a directory of its own: its own slurm.conf, state and spool
directories, logs and a private munged (platform/munge/private-munged.sh), ports on loopback.

It is configured as Slurm's own high-throughput administration guide advises (bench/README.md
says what is set and why): the scheduler defers its work at submission and bounds it under a
burst of requests, logs only errors, writes no job completion file, forgets a finished job
soon (MinJobAge) and allocates by core. With no completion file, a job's end is seen through
squeue: its end time while the controller still lists it, or the poll that found it gone.
"""
import os
import re
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MUNGED = os.path.join(ROOT, "platform", "munge", "private-munged.sh")


def install():
    """Installs Slurm's Debian packages unless they are there (bench/submit/install-slurm.sh,
    which keeps their own services from starting); their version."""
    subprocess.run([os.path.join(ROOT, "bench", "submit", "install-slurm.sh")], check=True,
                   stdout=subprocess.DEVNULL)
    out = subprocess.run(["slurmctld", "-V"], capture_output=True, text=True).stdout.strip()
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_range(count):
    """The first of count consecutive ports free on loopback."""
    for _ in range(200):
        first = free_port()
        socks = []
        try:
            for p in range(first, first + count):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return first
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError(f"no {count} consecutive free ports")


# The guide's settings for many short jobs (bench/README.md gives the reasons). The scheduler's:
# no scheduling attempt per job at its submission (defer), none while more than max_rpc_cnt
# requests are being served (the submissions come first), batch jobs' scheduling gathered for
# up to batch_sched_delay seconds, the main loop at most every sched_min_interval us, and the
# whole queue looked at in each pass (default_queue_depth: the default 100 would start at most
# 100 of the 512 slots' jobs between full passes); backfill goes on where it left off after
# yielding to requests (bf_continue).
SCHEDULER_PARAMETERS = ",".join([
    "defer",
    "max_rpc_cnt=150",
    "batch_sched_delay=3",
    "sched_min_interval=200000",
    "default_queue_depth=10000",
    "partition_job_depth=0",
    "bf_continue",
    "bf_interval=30",
    "bf_max_job_test=10000",
    "bf_yield_interval=2000000",
])


class SlurmNode:
    """One slurmctld and one slurmd on this machine, with `cpus` job slots (one per trivial
    job, as the initiators of the other side)."""

    def __init__(self, work, cpus):
        self.work = work
        self.cpus = cpus
        self.host = socket.gethostname().split(".")[0]
        self.conf = os.path.join(work, "slurm.conf")
        self.procs = []
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def configure(self):
        w = self.work
        for d in ("state", "spool", "log"):
            os.makedirs(os.path.join(w, d), exist_ok=True)
        os.chmod(w, 0o755)
        sock = subprocess.run(["bash", MUNGED, "start", os.path.join(w, "munge")], check=True,
                              capture_output=True, text=True).stdout.strip()
        os.chmod(os.path.join(w, "munge"), 0o755)
        self.socket = sock
        mem = 4096
        ctld = free_port_range(2)
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=bench
SlurmctldHost={self.host}(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort={ctld}-{ctld + 1}
SlurmdPort={free_port()}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={sock}
StateSaveLocation={w}/state
SlurmdSpoolDir={w}/spool
SlurmctldPidFile={w}/slurmctld.pid
SlurmdPidFile={w}/slurmd.pid
SlurmctldLogFile={w}/log/slurmctld.log
SlurmdLogFile={w}/log/slurmd.log
SlurmctldDebug=error
SlurmdDebug=error
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SchedulerParameters={SCHEDULER_PARAMETERS}
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
MaxJobCount=1000000
MinJobAge=5
MessageTimeout=60
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
NodeName={self.host} NodeAddr=127.0.0.1 CPUs={self.cpus} Sockets=1 CoresPerSocket={self.cpus} ThreadsPerCore=1 RealMemory={mem} State=UNKNOWN
PartitionName=bench Nodes={self.host} Default=YES MaxTime=INFINITE State=UP
""")

    def start(self, timeout=60):
        for prog in ("slurmctld", "slurmd"):
            log = open(os.path.join(self.work, "log", prog + ".out"), "w")
            p = subprocess.Popen([prog, "-D", "-f", self.conf], env=self.env, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True)
            self.procs.append(p)
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(["sinfo", "-h", "-o", "%T"], env=self.env, capture_output=True,
                               text=True)
            if r.returncode == 0 and r.stdout.strip() in ("idle", "idle*"):
                if r.stdout.strip() == "idle":
                    return
            time.sleep(0.2)
        raise RuntimeError("the Slurm node did not come up; see " + os.path.join(self.work, "log"))

    def submit_command(self, cwd):
        """The command that submits one trivial job (run as the submitting user)."""
        return ["sbatch", "--parsable", "-o", "/dev/null",
                "-e", "/dev/null", "-D", cwd, "--wrap", "/bin/true"]

    @staticmethod
    def job_id(out):
        m = re.match(r"\s*(\d+)", out)
        return m.group(1) if m else None

    def finished(self, ids):
        """Of the job ids (all submitted), those ended, with their end in seconds: the end time
        squeue gives while the controller still lists the job, else (forgotten after MinJobAge)
        the time of this poll. None when squeue did not answer."""
        now = time.time()
        r = subprocess.run(["squeue", "-h", "-t", "all", "-o", "%i %T %e"], env=self.env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            return None
        listed = {}
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 3:
                listed[f[0]] = (f[1], f[2])
        out = {}
        for j in ids:
            if j not in listed:
                out[j] = now
                continue
            state, end = listed[j]
            if state in ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY"):
                try:
                    out[j] = time.mktime(time.strptime(end, "%Y-%m-%dT%H:%M:%S"))
                except ValueError:
                    out[j] = now
        return out

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, 15)
        for p in self.procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, 9)
                p.wait()
        subprocess.run(["bash", MUNGED, "stop", os.path.join(self.work, "munge")])
