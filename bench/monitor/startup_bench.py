#!/usr/bin/env python3
"""xzorq's start-up to both lists shown, on a one-machine cluster on loopback (run by hand, as
root, from the release build): 1,000 steps in the queue (10 jobs of 100 steps; the initiators
run a few, the rest wait) and 100 machines in the machine pane (the cluster's one machine and
99 configured in the window's copy of the configuration that do not answer, each a Down line).
Times the program's start on a private Xvfb until its test hook reports both lists refreshed
with those lines. Target: under 2 s.

Usage: bench/monitor/startup_bench.py [--build build-release] [--runs 5] [--user nobody]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from throughput import ROOT, start_cluster, stop_cluster  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_fixture import request  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--user", default="nobody")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the master and the starter's identity switch need it")
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="zorq-xzorq-startup.")
    xvfb = None
    try:
        jobs, _, env, zqsubmit = start_cluster(work, build, "", a.user)
        jcf = os.path.join(jobs, "naps.cmd")
        with open(jcf, "w") as f:
            f.write("#!/bin/sh\n# @ wall_clock_limit = 01:00:00\n" + "# @ queue\n" * 100 + "sleep 600\n")
        shutil.chown(jcf, a.user)
        os.chmod(jcf, 0o755)
        for _ in range(10):
            r = subprocess.run(["runuser", "-u", a.user, "--", zqsubmit, jcf], cwd=jobs, env=env,
                               capture_output=True, text=True)
            if "The job" not in r.stdout:
                sys.exit("a submission failed:\n" + r.stdout + r.stderr)
        config = open(os.path.join(work, "Zorq_config")).read()
        me = next(l.split("=", 1)[1].strip() for l in config.splitlines() if l.startswith("MACHINE_LIST"))
        others = " ".join("ghost%02d.invalid" % i for i in range(99))
        gui_config = os.path.join(work, "Zorq_config.gui")
        with open(gui_config, "w") as f:
            f.write(config + "MACHINE_LIST = %s %s\n" % (me, others))
        gui_dir = os.path.join(work, "gui")
        os.makedirs(os.path.join(gui_dir, "hook"), 0o700)
        os.chmod(os.path.join(gui_dir, "hook"), 0o700)
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1024x900x24"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.close(w)
        display = os.read(r, 64).decode().strip()
        os.close(r)
        hook = os.path.join(gui_dir, "hook", "s")
        genv = {"DISPLAY": ":" + display, "ZORQ_CONFIG": gui_config, "ZQ_XZORQ_HOOK": hook, "PATH": "/usr/bin:/bin",
                "HOME": gui_dir, "XENVIRONMENT": "/dev/null"}
        times = []
        for _ in range(a.runs):
            t0 = time.time()
            gui = subprocess.Popen([os.path.join(build, "zorq_monitor", "xzorq")], cwd=gui_dir, env=genv,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            try:
                shown = None
                while time.time() < t0 + 60:
                    try:
                        jobs_shown = len(request(hook, "items job").splitlines())
                        machines_shown = len(request(hook, "items machine").splitlines())
                    except OSError:
                        time.sleep(0.005)
                        continue
                    if jobs_shown >= 1000 and machines_shown >= 100:
                        shown = time.time() - t0
                        break
                    time.sleep(0.005)
                if shown is None:
                    sys.exit("the lists were not shown within 60 s (%s)" % request(hook, "text")[-500:])
                times.append(shown)
            finally:
                os.killpg(gui.pid, signal.SIGKILL)
                gui.wait()
                if os.path.exists(hook):
                    os.unlink(hook)
        times.sort()
        print("start-up to 1,000 steps and 100 machines shown: median %.0f ms, best %.0f ms, worst %.0f ms"
              % (times[len(times) // 2] * 1000, times[0] * 1000, times[-1] * 1000))
        return 0 if times[len(times) // 2] < 2.0 else 1
    finally:
        if xvfb:
            os.killpg(xvfb.pid, signal.SIGKILL)
            xvfb.wait()
        stop_cluster(work, build, False)


if __name__ == "__main__":
    sys.exit(main())
