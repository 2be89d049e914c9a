#!/usr/bin/env python3
"""Every system call fails in turn.

The real supervisor runs in the foreground under strace on the tests' clock
(x1000: the 10 s pause and the stop's 10 s bound take 10 ms), with pelks
that live 25 ms, twice, and then a third that waits for its SIGTERM. One run
records its system calls; then each call from the supervisor's first own
one (main opens /dev/null before anything else) to the third start's
console line, the i-th of its name S, gets one run per error E with
`-e inject=S:error=E:when=i`: that very call fails once with E. Once the
third pelk has started, the run's stop request is SIGTERM.

Each run must show: no crash and no hang; never two pelk at once (the
supervisor's children, sampled in /proc about every millisecond); the stop
ended by SIGTERM itself, "Caught signal 15" logged, a SIGTERM recorded by
the third pelk, which clears its parent-death signal (TEST_PELK_NO_PDEATHSIG)
so that only the stop's own counts and a stop that sends none leaves it
running, and nothing left running (within half a second: the stop's bound is
10 ms here). Supervision may end before the stop only where ENDS below says
why.

Left out:
- memory calls (brk, mmap, munmap, mprotect, mremap, madvise): the
  supervisor allocates nothing; these are libc's (stdio's buffer, the time
  zone), and brk never fails in the kernel (it returns the old break), so
  an errno injected there is a lie that libc reads as an address;
- clock_gettime: the supervisor reads it through the vDSO, which strace
  cannot fail; under the tests' clock the call seen is the clock's own;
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
from strace_support import ChildSampler, Supervisor, calls_of, count_calls, starts_in, sweep_options, verdict

ERRORS = ["EINTR", "ENOMEM", "EAGAIN", "EBADF"]
CLOCK_RATE = 1000
PELK_END = "sleep:25,sleep:25,wait"
RUN_TIMEOUT_S = 5.0
# A pelk that got the stop's SIGTERM ends at once; but the stop's 10 s bound
# is 10 ms on this clock, which a loaded machine may outrun.
LEFT_GRACE_S = 0.5
MAX_UNREACHED_SHARE = 0.25
# Runs at a time: each spends most of its time waiting for pelk and pauses.
JOBS = 2
LEFT_OUT = {"brk", "mmap", "munmap", "mprotect", "mremap", "madvise", "clock_gettime"}
# Where supervision may end before the stop, and how: call -> (status, line, why).
ENDS = {
    "clone": (1, "fork failed", "a failed fork ends the loop, and the supervisor with 1"),
    "fork": (1, "fork failed", "a failed fork ends the loop, and the supervisor with 1"),
    "clone3": (1, "fork failed", "a failed fork ends the loop, and the supervisor with 1"),
}


class Runner(Supervisor):
    def __init__(self, supervisor, pelk_dir, preload, work):
        super().__init__(supervisor, pelk_dir, preload, work, CLOCK_RATE,
                         {"TEST_PELK_END": PELK_END, "TEST_PELK_LINGER_MS": "0", "TEST_PELK_NO_PDEATHSIG": "1"})

    def readies(self):
        return sum(1 for fact in self.pelk_facts() if len(fact) > 1 and fact[1] == "ready")

    def until_third_pelk(self, deadline):
        """True once the third pelk waits for its SIGTERM, False if the
        supervisor ended first or time ran out."""
        while time.monotonic() < deadline:
            if self.readies() >= 3:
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
                     if name in ("open", "openat") and '"/dev/null", O_RDWR' in line)
        starts = starts_in(calls)
        if len(starts) < 3:
            sys.exit("strace_fail: the record run did not reach its third start")
        return calls, first, starts[2]

    def run(self, strace_args, trace, call=None):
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
        if status != -signal.SIGTERM:
            return f"the stop ended with status {status}", status
        if "Caught signal 15" not in out:
            return "no \"Caught signal 15\"", status
        # pelk cleared its parent-death signal: any SIGTERM it got is the stop's.
        third_pelk = [f[0] for f in self.pelk_facts() if len(f) > 1 and f[1] == "ready"][2]
        if not any(f[0] == third_pelk and f[1] in ("sigterm", "orphan-sigterm") for f in self.pelk_facts()
                   if len(f) > 1):
            return "the stop sent pelk no SIGTERM", status
        return None, status

    def inject(self, name, nth, error):
        """One run with the nth call of name failed with error: a fault or
        None, and whether it was reached."""
        trace = os.path.join(self.work, "inject.trace")
        fault, _ = self.run(["-e", "trace=" + name, "-e", f"inject={name}:error={error}:when={nth}"],
                            trace, name)
        if count_calls(trace, name) < nth:
            return None, False
        return fault, True


def main():
    args, only, expect = sweep_options(sys.argv[1:], __doc__)
    if len(args) != 3:
        sys.exit(__doc__)
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="strace_fail.") as work:
        runners = queue.Queue()
        for j in range(JOBS):
            os.mkdir(os.path.join(work, str(j)))
            runners.put(Runner(*args, os.path.join(work, str(j))))
        calls, first, last = runners.queue[0].record()
        counts = {}
        nth_of = []
        for name, _ in calls:
            counts[name] = counts.get(name, 0) + 1
            nth_of.append(counts[name])
        swept = [k for k in range(first, last)
                 if calls[k][0] not in LEFT_OUT and (not only or calls[k][0] in only)]

        def one(k, error):
            runner = runners.get()
            try:
                return runner.inject(calls[k][0], nth_of[k], error)
            finally:
                runners.put(runner)

        jobs = [(k, error) for k in swept for error in ERRORS]
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            results = list(pool.map(lambda job: one(*job), jobs))
        faults = [f"{error} on {calls[k][0]} #{nth_of[k]} ({calls[k][1][:70]}): {fault}"
                  for (k, error), (fault, _) in zip(jobs, results) if fault]
        runs = len(jobs)
        reached = sum(was_reached for _, was_reached in results)
    print(f"strace_fail: {len(swept)} calls x {len(ERRORS)} errors: {runs} runs, {reached} reached, "
          f"{len(faults)} faults, {time.monotonic() - t0:.1f} s")
    return verdict("strace_fail", faults, runs, reached, expect, MAX_UNREACHED_SHARE)


if __name__ == "__main__":
    sys.exit(main())
