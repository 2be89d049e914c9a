#!/usr/bin/env python3
"""Every system call fails in turn.

The real supervisor runs in the foreground under strace on the tests' clock
(x1000: the 10 s pause and the stop's 10 s bound take 10 ms), with pelks
that live 25 ms, twice, and then a third that waits for its SIGTERM. One run
records its system calls; then each call from the supervisor's first own
one (main blocks its signals before anything else) to its end, the stop
included, the i-th of its name S, gets one run per error E with
`-e inject=S:error=E:when=i`: that very call fails once with E. Once the
third pelk has started, the run's stop request is SIGTERM. The sweep runs
twice: with SIGCHLD at its default, and inherited as ignored (the kernel
reaps pelk): there one pelk that waits for the stop, on a clock ten times
fast, and, for time, fewer errors and fewer calls: the look at SIGCHLD's
disposition and every call from the first fork on (the option parsing and
the log's set-up in between do not depend on it; IGNORED_* below).

Each run must show: no crash and no hang; never two pelk at once (the
supervisor's children, sampled in /proc about every millisecond); the stop
ended by SIGTERM itself, "Caught signal 15" logged, a SIGTERM recorded by
the third pelk, which clears its parent-death signal (TEST_PELK_NO_PDEATHSIG)
so that only the stop's own counts and a stop that sends none leaves it
running, and nothing left running (within half a second: the stop's bound is
10 ms here). Supervision may end before the stop only where ENDS below says
why, and the stop with another status only where STOP_ENDS does.

Left out:
- memory calls (brk, mmap, munmap, mprotect, mremap, madvise): the
  supervisor allocates nothing; these are libc's (stdio's buffer, the time
  zone), and brk never fails in the kernel (it returns the old break), so
  an errno injected there is a lie that libc reads as an address;
- clock_gettime: the supervisor reads it through the vDSO, which strace
  cannot fail; under the tests' clock the call seen is the clock's own;
- getpid: the kernel never fails it, and the stop's kill(getpid(), SIGTERM)
  would become kill(-1, SIGTERM), every process of the machine;
- exit_group, the end itself;
- the child's calls between fork and exec (prctl, getppid, the signal
  settings, execve) are not swept: strace sees them only with -f, and it
  counts calls per process, so when=i fails the i-th call in every child
  (each is a new process), and in the supervisor too where it makes that
  call itself (the signal settings): no failure lands in one child once.
  Failed in every child, getppid or the first execve leave no pelk at all
  (status 1 from the child's check of its parent, or "unable to start
  pelk", 127), which the loop tests' rows for a pelk not found or not
  executable cover; a failed prctl leaves pelk without its parent-death
  signal, which the stop does not need.
strace counts calls per name, and some counts vary from run to run (the
looks while pelk runs): a run whose i-th S never came is not reached, not a
fault, up to a share of the runs.

Background runs are not swept: strace sees the copy only with -f, which
counts calls per process, so when=i would fail the call in the user's
process and in the copy alike (see the child's calls above).

  strace_fail.py SUPERVISOR PELK_DIR CLOCK_PRELOAD [--only CALL,...] [--expect TEXT]

--only sweeps those calls alone. --expect turns the verdict round, for a
supervisor broken on purpose: it passes only when a fault names TEXT.
"""
import concurrent.futures
import os
import queue
import signal
import sys
import tempfile
import time

# The shared module stays in the source tree as it is: no __pycache__ there.
sys.dont_write_bytecode = True
from strace_support import CONSOLE_WRITES, ChildSampler, Supervisor, calls_of, count_calls, starts_in, sweep_options, verdict

ERRORS = ["EINTR", "ENOMEM", "EAGAIN", "EBADF", "EPERM", "ENOSYS"]
# With SIGCHLD ignored: a passing failure, and a refusal.
IGNORED_ERRORS = ["EINTR", "EPERM"]
CLOCK_RATE = 1000
PELK_END = "sleep:25,sleep:25,wait"
RUN_TIMEOUT_S = 5.0
# A pelk that got the stop's SIGTERM ends at once; but the stop's 10 s bound
# is 10 ms on this clock, which a loaded machine may outrun.
LEFT_GRACE_S = 0.5
MAX_UNREACHED_SHARE = 0.25
# Runs at a time: each spends most of its time waiting for pelk and pauses.
JOBS = 2
LEFT_OUT = {"brk", "mmap", "munmap", "mprotect", "mremap", "madvise", "clock_gettime", "getpid", "exit_group"}
# Where supervision may end before the stop, and how: call -> (status, line, why).
ENDS = {
    "clone": (1, "fork failed", "a failed fork ends the loop, and the supervisor with 1"),
    "fork": (1, "fork failed", "a failed fork ends the loop, and the supervisor with 1"),
    "clone3": (1, "fork failed", "a failed fork ends the loop, and the supervisor with 1"),
}
# Where the stop may end with another status than by SIGTERM itself.
STOP_ENDS = {
    "kill": (128 + signal.SIGTERM, "a failed raise of SIGTERM ends the supervisor with 128 + 15, as PID 1 does"),
    "rt_sigaction": (128 + signal.SIGTERM, "SIGTERM still caught: its raise is noted by the handler, then 128 + 15"),
    "rt_sigprocmask": (128 + signal.SIGTERM, "SIGTERM left blocked after its raise: 128 + 15"),
}
# With SIGCHLD ignored the supervisor looks for pelk's end every second,
# which at x1000 comes every millisecond, and the counts of those looks
# would vary: one pelk, and a clock that makes the look 100 ms, so that the
# stop comes before the first.
IGNORED_CLOCK_RATE = 10
IGNORED_PELK_END = "wait"


class Runner(Supervisor):
    def __init__(self, supervisor, pelk_dir, preload, work, sigchld_ignored):
        super().__init__(supervisor, pelk_dir, preload, work,
                         IGNORED_CLOCK_RATE if sigchld_ignored else CLOCK_RATE,
                         {"TEST_PELK_END": IGNORED_PELK_END if sigchld_ignored else PELK_END,
                          "TEST_PELK_LINGER_MS": "0", "TEST_PELK_NO_PDEATHSIG": "1"},
                         sigchld_ignored)
        # The start whose pelk the stop is for.
        self.starts = 1 if sigchld_ignored else 3

    def readies(self):
        return sum(1 for fact in self.pelk_facts() if len(fact) > 1 and fact[1] == "ready")

    def until_third_pelk(self, deadline):
        """True once the last pelk (the third; the first with SIGCHLD
        ignored) waits for its SIGTERM, False if the supervisor ended first
        or time ran out."""
        while time.monotonic() < deadline:
            if self.readies() >= self.starts:
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.002)
        return False

    def record(self):
        """All calls of an undisturbed run, and the range swept."""
        trace = os.path.join(self.work, "record.trace")
        fault, _ = self.run([], trace)
        if fault:
            sys.exit(f"strace_fail: the undisturbed run fails: {fault}")
        calls = calls_of(trace)
        first = next(k for k, (name, line) in enumerate(calls)
                     if name == "rt_sigprocmask" and line.startswith("rt_sigprocmask(SIG_BLOCK, [") and "CHLD" in line)
        if len(starts_in(calls)) < self.starts:
            sys.exit("strace_fail: the record run did not reach its third start")
        return calls, first, len(calls)

    def run(self, strace_args, trace, call=None, line=""):
        """One run to its stop: a fault or None, and its status."""
        self.start(strace_args, trace)
        deadline = time.monotonic() + RUN_TIMEOUT_S
        # None: it ended at once, before a pelk could start.
        sup = self.tracee()
        sampler = ChildSampler(sup) if sup else None
        third = sup is not None and self.until_third_pelk(deadline)
        if third:
            os.kill(sup, signal.SIGTERM)
        status, out, err = self.finish(max(0.5, deadline - time.monotonic()))
        most = sampler.end() if sampler else 0
        left = self.kill_leftovers(LEFT_GRACE_S)
        if status is None:
            return "hang: still running at the timeout" + ("" if third else " (no third pelk)"), status
        if status < 0 and status != -signal.SIGTERM:
            return f"crash: killed by signal {-status}\n{err[-400:]}", status
        if most > 1:
            return f"{most} pelk at once", status
        if left:
            return f"pelk left running: {left}", status
        if not third:
            end = ENDS.get(call)
            if end and status == end[0] and end[1] in out + err:
                return None, status
            return f"supervision ended before the stop, status {status}\n{out[-400:]}{err[-400:]}", status
        if status != -signal.SIGTERM and STOP_ENDS.get(call, (None,))[0] != status:
            return f"the stop ended with status {status}", status
        # Unless its console line's own write failed.
        if "Caught signal 15" not in out and not (call in CONSOLE_WRITES and "Caught signal" in line):
            return "no \"Caught signal 15\"", status
        # pelk cleared its parent-death signal: any SIGTERM it got is the stop's.
        third_pelk = [f[0] for f in self.pelk_facts() if len(f) > 1 and f[1] == "ready"][self.starts - 1]
        if not any(f[0] == third_pelk and f[1] in ("sigterm", "orphan-sigterm") for f in self.pelk_facts()
                   if len(f) > 1):
            return "the stop sent pelk no SIGTERM", status
        return None, status

    def inject(self, name, nth, error, line):
        """One run with the nth call of name (recorded as line) failed with
        error: a fault or None, and whether it was reached."""
        trace = os.path.join(self.work, "inject.trace")
        fault, _ = self.run(["-e", "trace=" + name, "-e", f"inject={name}:error={error}:when={nth}"],
                            trace, name, line)
        if count_calls(trace, name) < nth:
            return None, False
        return fault, True


def sweep(args, only, sigchld_ignored, errors):
    """One sweep: (faults, runs, runs reached)."""
    with tempfile.TemporaryDirectory(prefix="strace_fail.") as work:
        runners = queue.Queue()
        for j in range(JOBS):
            os.mkdir(os.path.join(work, str(j)))
            runners.put(Runner(*args, os.path.join(work, str(j)), sigchld_ignored))
        calls, first, last = runners.queue[0].record()
        counts = {}
        nth_of = []
        for name, _ in calls:
            counts[name] = counts.get(name, 0) + 1
            nth_of.append(counts[name])
        fork = next(k for k, (name, _) in enumerate(calls) if name in ENDS)
        swept = [k for k in range(first, last)
                 if calls[k][0] not in LEFT_OUT and (not only or calls[k][0] in only)
                 and (not sigchld_ignored or k >= fork or "SIGCHLD" in calls[k][1])]

        def one(k, error):
            runner = runners.get()
            try:
                return runner.inject(calls[k][0], nth_of[k], error, calls[k][1])
            finally:
                runners.put(runner)

        jobs = [(k, error) for k in swept for error in errors]
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            results = list(pool.map(lambda job: one(*job), jobs))
        where = ", SIGCHLD ignored" if sigchld_ignored else ""
        faults = [f"{error} on {calls[k][0]} #{nth_of[k]}{where} ({calls[k][1][:70]}): {fault}"
                  for (k, error), (fault, _) in zip(jobs, results) if fault]
        reached = sum(was_reached for _, was_reached in results)
    print(f"strace_fail{where}: {len(swept)} calls x {len(errors)} errors: {len(jobs)} runs, {reached} reached, "
          f"{len(faults)} faults")
    return faults, len(jobs), reached


def main():
    args, only, expect = sweep_options(sys.argv[1:], __doc__)
    if len(args) != 3:
        sys.exit(__doc__)
    t0 = time.monotonic()
    faults, runs, reached = sweep(args, only, False, ERRORS)
    more = sweep(args, only, True, IGNORED_ERRORS)
    faults += more[0]
    runs += more[1]
    reached += more[2]
    print(f"strace_fail: {len(faults)} faults in {runs} runs, {time.monotonic() - t0:.1f} s")
    return verdict("strace_fail", faults, runs, reached, expect, MAX_UNREACHED_SHARE)


if __name__ == "__main__":
    sys.exit(main())
