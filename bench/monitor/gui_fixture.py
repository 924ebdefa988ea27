"""A private Xvfb and one xzorq under it with its test hook, in a temporary directory with no
daemons; shared by the interface's benches. Used as a context manager: everything started is
killed at the end."""
import os
import shutil
import signal
import socket
import subprocess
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


class Gui:
    def __init__(self, xzorq, args=(), tools=None, prefix="zq-monitor-bench."):
        self.xzorq, self.args, self.tools, self.prefix = xzorq, list(args), tools or {}, prefix

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix=self.prefix)
        self.procs = []
        work = self.work
        os.mkdir(os.path.join(work, "hook"), 0o700)
        os.mkdir(os.path.join(work, "bin"))
        for t in ("sleep", "cat", "head", "tr"):
            os.symlink("/usr/bin/" + t, os.path.join(work, "bin", t))
        for name, text in self.tools.items():
            path = os.path.join(work, "bin", name)
            with open(path, "w") as f:
                f.write(text.replace("@WORK@", work))
            os.chmod(path, 0o755)
        with open(os.path.join(work, "Zorq_admin"), "w") as f:
            f.write("localhost: type = machine\n")
        with open(os.path.join(work, "Zorq_config"), "w") as f:
            f.write("MACHINE_LIST = localhost\nCENTRAL_MANAGER_LIST = localhost\nZORQ_ADMIN = root\n"
                    "SCHEDULER_TYPE = BACKFILL\nCOMM = %s\nADMIN_FILE = %s/Zorq_admin\n" % (work, work))
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1024x900x24"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.procs.append(xvfb)
        os.close(w)
        display = os.read(r, 64).decode().strip()
        os.close(r)
        self.hook = os.path.join(work, "hook", "s")
        env = {"DISPLAY": ":" + display, "ZORQ_CONFIG": os.path.join(work, "Zorq_config"), "ZQ_XZORQ_HOOK": self.hook,
               "PATH": os.path.join(work, "bin"), "HOME": work, "XENVIRONMENT": "/dev/null",
               "ASAN_OPTIONS": "detect_leaks=0"}
        gui = subprocess.Popen([os.path.abspath(self.xzorq)] + self.args, cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        self.procs.append(gui)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                self.request("completions")
                return self
            except OSError:
                time.sleep(0.05)
        self.__exit__(None, None, None)
        raise RuntimeError("xzorq did not come up")

    def request(self, line):
        return request(self.hook, line)

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(self.work, ignore_errors=True)
        return False
