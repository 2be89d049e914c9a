#!/usr/bin/env python3
"""A stop request at every moment, not at a sample of moments.

The real supervisor runs in the foreground under strace, with a pelk that
ends at once and the 10 s pause shortened to 10 ms (the tests' clock, x1000,
preloaded into the supervisor alone). One run records its system calls;
then, for each call from the one after its last handler is set to the last
of its first two supervision cycles (before the third "starting pelk fork"),
the k-th call, the i-th of its name S, gets a run of its own with
`-e inject=S:signal=SIG:when=i`: the stop signal arrives on entry to that
very call. strace counts calls per name, so a call whose count varies from
run to run may not come again: such a run ends at its timeout and counts as
not reached, not as a fault. A run whose signal went in (the trace shows
the i-th S) must end with the stop's status (1 for SIGUSR1, killed by
SIGTERM for SIGTERM), log "Caught signal N" once and whole (nothing at all
when it came before logging was set up), and leave no pelk running.

  strace_stop.py SUPERVISOR PELK_DIR CLOCK_PRELOAD [SIGNAL...] [--only CALL,...] [--expect TEXT]

--only sweeps those calls alone. --expect turns the verdict round, for a
supervisor broken on purpose: it passes only when a fault names TEXT.
"""
import os
import re
import signal
import sys
import tempfile
import time

# The shared module stays in the source tree as it is: no __pycache__ there.
sys.dont_write_bytecode = True
from strace_support import Supervisor, calls_of, count_calls, starts_in, sweep_options, verdict

RUN_TIMEOUT_S = 3.0
# What may stay unreached: calls whose number varies between runs.
MAX_UNREACHED_SHARE = 0.25


class Runner(Supervisor):
    def __init__(self, supervisor, pelk_dir, preload, work):
        super().__init__(supervisor, pelk_dir, preload, work, 1000, {"TEST_PELK_END": "exit:0"})

    def record(self):
        """All calls of a run stopped after its third start, and the range."""
        trace = os.path.join(self.work, "record.trace")
        self.start([], trace)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.01)
            if os.path.exists(trace):
                with open(trace, errors="replace") as f:
                    if f.read().count("starting pelk fork") >= 3:
                        break
        # The tracee, not strace itself.
        os.kill(self.tracee(), signal.SIGUSR1)
        self.finish(10)
        calls = calls_of(trace)
        # The last handler set before the first fork: the supervisor's own.
        first_fork = next(k for k, (name, _) in enumerate(calls) if name in ("clone", "clone3", "fork"))
        handler = max(k for k in range(first_fork) if calls[k][0] == "rt_sigaction" and
                      re.search(r"\{sa_handler=(0x|SIG_IGN)", calls[k][1]))
        starts = starts_in(calls)
        if len(starts) < 3:
            sys.exit("strace_stop: the record run did not reach its third start")
        return calls, handler + 1, starts[2]

    def inject(self, name, nth, sig):
        """One run with sig on entry to the nth call of name: a fault or
        None, and whether it was reached."""
        trace = os.path.join(self.work, "inject.trace")
        sig_name = signal.Signals(sig).name
        self.start(["-e", "trace=" + name, "-e", f"inject={name}:signal={sig_name}:when={nth}"], trace)
        status, out, err = self.finish(RUN_TIMEOUT_S)
        left = self.kill_leftovers()
        if count_calls(trace, name) < nth:
            return None, False
        if status is None:
            return "the stop was lost: still running", True
        if (status != 1) if sig == signal.SIGUSR1 else (status != -sig):
            return f"status {status}", True
        if left:
            return f"pelk left running: {left}", True
        caught = f"ds_usr_exit_handler()  Caught signal {sig}\n\n"
        if out == "" and not os.path.exists(self.log):
            return None, True  # before logging was set up: silent, nothing started
        if out.count("Caught signal") != 1 or out.count(caught) != 1:
            return f"\"Caught signal {sig}\" not once and whole:\n{out}{err}", True
        return None, True


def main():
    args, only, expect = sweep_options(sys.argv[1:], __doc__)
    if len(args) < 3:
        sys.exit(__doc__)
    supervisor, pelk_dir, preload = args[:3]
    sigs = [int(s) for s in args[3:]] or [signal.SIGUSR1, signal.SIGTERM]
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="strace_stop.") as work:
        runner = Runner(supervisor, pelk_dir, preload, work)
        calls, first, last = runner.record()
        counts = {}
        nth_of = []
        for name, _ in calls:
            counts[name] = counts.get(name, 0) + 1
            nth_of.append(counts[name])
        faults = []
        runs = reached = 0
        for sig in sigs:
            for k in range(first, last):
                name = calls[k][0]
                if only and name not in only:
                    continue
                fault, was_reached = runner.inject(name, nth_of[k], sig)
                runs += 1
                reached += was_reached
                if fault:
                    faults.append(f"signal {sig} on {name} #{nth_of[k]} ({calls[k][1][:80]}): {fault}")
    print(f"strace_stop: {runs // len(sigs)} calls x {len(sigs)} signals: {runs} runs, {reached} reached, "
          f"{len(faults)} faults, {time.monotonic() - t0:.1f} s")
    return verdict("strace_stop", faults, runs, reached, expect, MAX_UNREACHED_SHARE)


if __name__ == "__main__":
    sys.exit(main())
