"""What the strace sweeps share: the supervisor in the foreground under
strace with the tests' clock, its pelk, its trace, and what is left after.

The tests' clock is preloaded into the supervisor alone (strace itself keeps
the real clock); strace is not told -f, so pelk runs untraced.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time


def pelks_alive(log_path):
    """Processes (not zombies) started with this run's pelk log."""
    alive = []
    entry = ("TEST_PELK_LOG=" + log_path).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{name}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if entry in env and state != "Z":
            alive.append(int(name))
    return alive


def children(pid):
    """The children of pid that have not ended (zombies left out)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        return []
    alive = []
    for kid in kids:
        try:
            with open(f"/proc/{kid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    alive.append(kid)
        except OSError:
            pass
    return alive


def calls_of(trace_path):
    """(name, line) for each system call in a trace of one process."""
    calls = []
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = re.match(r"([a-z_0-9]+)\(", line)
            if m:
                calls.append((m.group(1), line.rstrip("\n")))
    return calls


def count_calls(trace_path, name):
    with open(trace_path, errors="replace") as f:
        return sum(1 for line in f if line.startswith(name + "("))


# The console line of each start: glibc's stdio writes it with write, musl's
# with writev (the buffered part and the rest together).
START_LINE = "starting pelk fork"
CONSOLE_WRITES = ("write", "writev")


def starts_in(calls):
    """Indices of the calls that wrote a start's console line."""
    return [k for k, (name, line) in enumerate(calls) if name in CONSOLE_WRITES and START_LINE in line]


class Supervisor:
    """One run of the supervisor under strace, its output collected."""

    def __init__(self, supervisor, pelk_dir, preload, work, clock_rate, pelk_env, sigchld_ignored=False):
        self.supervisor = supervisor
        # strace hands an ignored SIGCHLD on to the supervisor it starts.
        self.sigchld_ignored = sigchld_ignored
        self.work = work
        self.log = os.path.join(work, "pelk.log")
        self.env = {
            "PATH": pelk_dir + ":/usr/bin:/bin",
            "TEST_PELK_LOG": self.log,
            "TEST_PELK_MAX_MS": "5000",
            "LC_ALL": "C",
        }
        self.env.update(pelk_env)
        self.tracee_env = ["-E", "LD_PRELOAD=" + preload, "-E", f"ZUDUREZAZ_TEST_CLOCK=x{clock_rate}"]
        self.proc = None

    def start(self, strace_args, trace_path):
        if os.path.exists(self.log):
            os.unlink(self.log)
        argv = ["strace", "-s", "256", "-o", trace_path] + strace_args + self.tracee_env
        argv += [self.supervisor, "-f"]
        # A group of its own: a run that times out goes whole, strace, the
        # supervisor (which SIGKILL to strace alone would leave running) and pelk.
        # Files, not pipes: a pelk left running would hold a pipe open, and
        # the run would look hung rather than leave that pelk to be found.
        with open(os.path.join(self.work, "out"), "wb") as out, open(os.path.join(self.work, "err"), "wb") as err:
            self.proc = subprocess.Popen(argv, env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True,
                                         preexec_fn=self.ignore_sigchld if self.sigchld_ignored else None)
        return self.proc

    @staticmethod
    def ignore_sigchld():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    def tracee(self, timeout=5.0):
        """The supervisor: the child of strace that runs it (strace forks
        probes of its own first)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for kid in children(self.proc.pid):
                try:
                    if os.readlink(f"/proc/{kid}/exe") == os.path.realpath(self.supervisor):
                        return kid
                except OSError:
                    pass
            if self.proc.poll() is not None:
                return None
            time.sleep(0.001)
        return None

    def finish(self, timeout):
        """(status or None when it hung, stdout, stderr); a hung run is
        killed whole."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            status = None
        with open(os.path.join(self.work, "out"), errors="replace") as out, \
                open(os.path.join(self.work, "err"), errors="replace") as err:
            return status, out.read(), err.read()

    def kill_leftovers(self, grace=0.0):
        """Ends this run's pelks still alive after grace seconds; returns them."""
        deadline = time.monotonic() + grace
        left = pelks_alive(self.log)
        while left and time.monotonic() < deadline:
            time.sleep(0.01)
            left = pelks_alive(self.log)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        return left

    def pelk_facts(self):
        try:
            with open(self.log) as f:
                return [line.split() for line in f]
        except OSError:
            return []


class ChildSampler:
    """Samples /proc about every millisecond: the most children of one
    process alive at once (each child is pelk, or about to exec it)."""

    def __init__(self, pid):
        self.pid = pid
        self.most = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.most = max(self.most, len(children(self.pid)))
            time.sleep(0.001)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.most


def sweep_options(argv, doc):
    """The sweeps' common options: --only CALL,... sweeps those calls alone;
    --expect TEXT turns the verdict round, for a supervisor broken on
    purpose. Returns (positional arguments, only, expect)."""
    rest, only, expect = [], set(), ""
    args = iter(argv)
    for arg in args:
        if arg in ("--only", "--expect"):
            value = next(args, None)
            if value is None:
                sys.exit(doc)
            if arg == "--only":
                only = set(filter(None, value.split(",")))
            else:
                expect = value
        else:
            rest.append(arg)
    return rest, only, expect


def verdict(tool, faults, runs, reached, expect, max_unreached_share):
    """Prints the faults; the exit status. With expect, passes only when a
    fault names it: the sweep caught the supervisor broken on purpose."""
    for fault in faults:
        print("  FAULT " + fault)
    if expect:
        if any(expect in fault for fault in faults):
            print(f"{tool}: the supervisor broken on purpose was caught (\"{expect}\")")
            return 0
        print(f"{tool}: no fault names \"{expect}\": the supervisor broken on purpose passed")
        return 1
    unreached = runs - reached
    if unreached > runs * max_unreached_share:
        print(f"{tool}: {unreached} runs never reached their call")
        return 1
    return 1 if faults else 0
