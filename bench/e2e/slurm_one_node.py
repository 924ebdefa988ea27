"""Slurm on one node on loopback, the performance peer of the end-to-end benchmarks (imported
by throughput.py and latency.py; never by a test).

The Debian packages are installed when missing (bench/submit/install-slurm.sh), for the
benchmarks only. The cluster lives in a directory of its own: its own slurm.conf, state and spool
directories, logs and a private munged (platform/munge/private-munged.sh), ports on loopback;
jobs end in a job completion file (jobcomp/filetxt), which is how their end is seen.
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


class SlurmNode:
    """One slurmctld and one slurmd on this machine, with `cpus` job slots (one per trivial
    job, as the initiators of the other side)."""

    def __init__(self, work, cpus):
        self.work = work
        self.cpus = cpus
        self.host = socket.gethostname().split(".")[0]
        self.conf = os.path.join(work, "slurm.conf")
        self.jobcomp = os.path.join(work, "jobcomp.txt")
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
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=bench
SlurmctldHost={self.host}(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort={free_port()}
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
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MaxJobCount=1000000
JobCompType=jobcomp/filetxt
JobCompLoc={self.jobcomp}
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
NodeName={self.host} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory={mem} State=UNKNOWN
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

    def completed(self):
        """Job id -> its end as the completion file gives it (seconds), for the jobs ended."""
        out = {}
        try:
            with open(self.jobcomp) as f:
                for line in f:
                    m = re.search(r"JobId=(\d+) ", line)
                    e = re.search(r"EndTime=(\S+)", line)
                    if m and e:
                        out[m.group(1)] = time.mktime(time.strptime(e.group(1), "%Y-%m-%dT%H:%M:%S"))
        except FileNotFoundError:
            pass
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
