#!/usr/bin/env python3
"""The job pane's refresh of 10,000 steps in the window, with one line selected: the steps
(held in memory by the program: the query's own part is measured by lists_bench and the query
benches) sorted, made into lines and shown in the list, the selection kept. Target: under 1 s.

Starts a private Xvfb and xzorq (the release build's by default) in a temporary directory with
its test hook, no daemons; stops both at the end.

  bench/monitor/refresh_bench.py [--xzorq build-release/zorq_monitor/xzorq] [--steps 10000] [--runs 5]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def request(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall((line + "\n").encode())
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode()
            out += chunk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xzorq", default="build-release/zorq_monitor/xzorq")
    ap.add_argument("--steps", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zq-refresh-bench.")
    procs = []
    try:
        os.mkdir(os.path.join(work, "hook"), 0o700)
        os.mkdir(os.path.join(work, "bin"))
        with open(os.path.join(work, "Zorq_admin"), "w") as f:
            f.write("localhost: type = machine\n")
        with open(os.path.join(work, "Zorq_config"), "w") as f:
            f.write("MACHINE_LIST = localhost\nCENTRAL_MANAGER_LIST = localhost\nZORQ_ADMIN = root\n"
                    "SCHEDULER_TYPE = BACKFILL\nCOMM = %s\nADMIN_FILE = %s/Zorq_admin\n" % (work, work))
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1024x900x24"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        procs.append(xvfb)
        os.close(w)
        display = os.read(r, 64).decode().strip()
        os.close(r)
        hook = os.path.join(work, "hook", "s")
        env = {"DISPLAY": ":" + display, "ZORQ_CONFIG": os.path.join(work, "Zorq_config"), "ZQ_XZORQ_HOOK": hook,
               "PATH": os.path.join(work, "bin"), "HOME": work, "XENVIRONMENT": "/dev/null",
               "ASAN_OPTIONS": "detect_leaks=0"}
        gui = subprocess.Popen([os.path.abspath(args.xzorq)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(gui)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                request(hook, "completions")
                break
            except OSError:
                time.sleep(0.05)
        else:
            sys.exit("xzorq did not come up")
        request(hook, "bench %d" % args.steps)
        lines = request(hook, "items job").splitlines()
        middle = len(lines) // 2
        request(hook, "select job %d" % (middle + 1))
        want = request(hook, "stepid %d" % (middle + 1)).strip()
        times = []
        for _ in range(args.runs):
            ms, count, selected = request(hook, "bench %d" % args.steps).split()
            times.append(float(ms))
            if count != "1" or selected != want:
                sys.exit("the selection was not kept: %s line(s), %s, not %s" % (count, selected, want))
        times.sort()
        print("refresh of %d steps: median %.1f ms, best %.1f ms, worst %.1f ms (selection kept: %s)"
              % (args.steps, times[len(times) // 2], times[0], times[-1], want))
        return 0 if times[len(times) // 2] < 1000 else 1
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
