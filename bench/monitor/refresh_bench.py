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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_fixture import Gui  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xzorq", default="build-release/zorq_monitor/xzorq")
    ap.add_argument("--steps", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    with Gui(args.xzorq, prefix="zq-refresh-bench.") as g:
        g.request("bench %d" % args.steps)
        lines = g.request("items job").splitlines()
        middle = len(lines) // 2
        g.request("select job %d" % (middle + 1))
        want = g.request("stepid %d" % (middle + 1)).strip()
        times = []
        for _ in range(args.runs):
            ms, count, selected = g.request("bench %d" % args.steps).split()
            times.append(float(ms))
            if count != "1" or selected != want:
                sys.exit("the selection was not kept: %s line(s), %s, not %s" % (count, selected, want))
        times.sort()
        print("refresh of %d steps: median %.1f ms, best %.1f ms, worst %.1f ms (selection kept: %s)"
              % (args.steps, times[len(times) // 2], times[0], times[-1], want))
        return 0 if times[len(times) // 2] < 1000 else 1


if __name__ == "__main__":
    sys.exit(main())
