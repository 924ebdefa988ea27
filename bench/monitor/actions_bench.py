#!/usr/bin/env python3
"""The job pane's commands on many selected steps, with recording stand-ins for the tools:
Cancel on 1,000 selected steps sends one zqcancel carrying every id (target: within 1 s of the
entry), and a modify of 1,000 steps runs one zqmodify per step with never more than the bound
(8) at a time, every step getting its command.

  bench/monitor/actions_bench.py [--xzorq build-release/zorq_monitor/xzorq] [--steps 1000]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_fixture import Gui  # noqa: E402



def recorded(work):
    try:
        with open(os.path.join(work, "rec")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xzorq", default="build-release/zorq_monitor/xzorq")
    ap.add_argument("--steps", type=int, default=1000)
    args = ap.parse_args()
    n = args.steps
    tools = {"zqcancel": "#!/bin/sh\nprintf '%s\\n' \"$*\" >> @WORK@/rec\n",
             "zqmodify": "#!/bin/sh\nprintf '%s\\n' \"$3\" >> @WORK@/rec\nsleep 0.01\n"}
    steps = "\t".join("h.%d.0:root:c:g" % i for i in range(1, n + 1))
    with Gui(args.xzorq, ["-xrm", "*prompt: False"], tools, "zq-actions-bench.") as g:
        g.request("steps " + steps)
        g.request("activate *job_status*Actions_Select_All")
        start = time.time()
        g.request("activate *job_status*Actions_Cancel")
        while not recorded(g.work) and time.time() - start < 30:
            time.sleep(0.005)
        cancel = time.time() - start
        lines = recorded(g.work)
        if len(lines) != 1 or len(lines[0].split()) != n:
            sys.exit("cancel: %d command(s), not one with %d ids" % (len(lines), n))
        os.unlink(os.path.join(g.work, "rec"))
        g.request("activate *job_status*Actions_Modify_ConsMemory")
        while "prompt XmSelectionBox" not in g.request("dump"):
            time.sleep(0.01)
        g.request("set *prompt*Text\t512")
        start = time.time()
        g.request("activate *prompt*OK")
        while True:
            most, left = g.request("jobcmds").split()
            if left == "0" or time.time() - start > 300:
                break
            time.sleep(0.05)
        modify = time.time() - start
        got = sorted(recorded(g.work))
        want = sorted("h.%d.0" % i for i in range(1, n + 1))
        print("cancel of %d steps: one command in %.0f ms; modify of %d steps: %.1f s, at most %s at once, "
              "%d of %d changed" % (n, cancel * 1000, n, modify, most, len(set(got) & set(want)), n))
        return 0 if cancel < 1 and int(most) <= 8 and got == want else 1


if __name__ == "__main__":
    sys.exit(main())
