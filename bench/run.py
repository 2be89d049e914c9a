#!/usr/bin/env python3
"""Measures the logging library and the supervisor and prints one table.

Called by scripts/bench.sh, which builds the programs, fetches the peer
supervisors and, where it can, runs this inside a private /dev (so /dev/log
can be bound here without touching the machine's).

Logging cost: instruction counts under callgrind, each beside a floor
counted in the same run, and nanoseconds from Google Benchmark; with a
private /dev/log, the real time per line while the system log is stalled.
Supervisors: ours, a minimal fork/exec/wait floor and the peers (runit's
runsv, s6's s6-supervise, daemontools' supervise) each run bench/probe, which
writes the times of its start, its end and the SIGTERM it receives.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# ---------------------------------------------------------------- settings

FULL = dict(callgrind_runs=20, gbench_min_time="0.5", idle_window_s=20.0, settle_s=1.5,
            launches=20, restarts_ours=5, restarts_peer=10, stalled_rounds=20,
            stalled_lines=100)
SMOKE = dict(callgrind_runs=5, gbench_min_time="0.02", idle_window_s=2.0, settle_s=1.5,
             launches=3, restarts_ours=1, restarts_peer=2, stalled_rounds=3, stalled_lines=20)

HEX_BYTES = 4096  # hex_dump_bytes in bench/log_cases.h
STALL_GOAL_MS = 10  # the bounded syslog path's longest wait
PROBE_RUN_MS = 100  # a daemon that ends on its own after this long
OUR_PAUSE_S = 10
PEER_PAUSE_S = 1
# The stop request goes this long after the daemon's start: daemontools'
# supervise sleeps a second after each start and reads no command meanwhile.
STOP_AFTER_S = 1.1


ALONE = "probe alone"  # the probe exec'd and signalled with no supervisor


def now_ns():
    return time.monotonic_ns()  # CLOCK_MONOTONIC, as the probe reads it


# ---------------------------------------------------------------- table

rows = []
notes = []


def row(figure, value, against="", ref="", ratio=None, goal="", ok=None):
    rows.append((figure, value, against, ref, ratio, goal, ok))


def print_table():
    head = ("figure", "measured", "against", "its value", "ratio", "goal", "")
    cells = [head]
    for figure, value, against, ref, ratio, goal, ok in rows:
        mark = "" if ok is None else ("ok" if ok else "MISSED")
        cells.append((figure, value, against, ref,
                      "" if ratio is None else "%.2f" % ratio, goal, mark))
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    line = "-+-".join("-" * w for w in widths)
    for i, c in enumerate(cells):
        print(" | ".join(c[j].ljust(widths[j]) for j in range(len(head))).rstrip())
        if i == 0:
            print(line)
    for n in notes:
        print("note: " + n)


def spread(samples, unit_div=1e6, unit="ms"):
    """'med X (n=N, min A, max B) ms' from nanosecond samples."""
    if not samples:
        return "no samples"
    s = [x / unit_div for x in samples]
    return "med %.3f (n=%d, min %.3f, max %.3f) %s" % (
        statistics.median(s), len(s), min(s), max(s), unit)


def median_ms(samples):
    return statistics.median(samples) / 1e6 if samples else None


# ---------------------------------------------------------------- logging

def callgrind_ir(build, case, runs, private_devlog, by_function=None):
    """Instructions per run of one case of bench/log_cost."""
    with tempfile.NamedTemporaryFile(prefix="callgrind.", delete=False) as out:
        path = out.name
    cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
           "--callgrind-out-file=" + path]
    args = [os.path.join(build, "bench", "log_cost"), case, str(runs)]
    if by_function:
        cmd.append("--toggle-collect=" + by_function)
        args.append("--whole-run")
    if private_devlog:
        args.append("--own-devlog")
    res = subprocess.run(cmd + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    total = None
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                break
    os.unlink(path)
    if res.returncode != 0 or total is None:
        raise RuntimeError("callgrind on %s failed: %s" % (case, res.stderr[-500:]))
    return total / runs


def gbench_ns(build, min_time, private_devlog):
    """Nanoseconds per unit (message, or byte of the dump) for every case."""
    with tempfile.NamedTemporaryFile(prefix="gbench.", suffix=".json", delete=False) as out:
        path = out.name
    cmd = [os.path.join(build, "bench", "log_gbench"), "--benchmark_out=" + path,
           "--benchmark_out_format=json", "--benchmark_min_time=" + min_time,
           "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]
    if private_devlog:
        cmd.append("--own-devlog")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path) as f:
        data = json.load(f)
    os.unlink(path)
    # The median of the repetitions: a ratio of medians resists a noisy run.
    return {b["run_name"]: 1e9 / b["items_per_second"] for b in data["benchmarks"]
            if b.get("items_per_second") and b.get("aggregate_name") == "median"}


def bench_logging(build, cfg, private_devlog):
    check = subprocess.run([os.path.join(build, "bench", "log_cost"), "check"] +
                           (["--own-devlog"] if private_devlog else []),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check.returncode != 0:
        notes.append("a floor does not write the text of its case:\n" + check.stdout)
    if not private_devlog:
        notes.append("no private /dev/log: syslog cases and floors both take glibc's "
                     "path for an absent listener")
    runs = cfg["callgrind_runs"]
    ir = {c: callgrind_ir(build, c, runs, private_devlog)
          for c in ("syslog", "syslog_floor", "syslog_bounded", "console", "console_floor", "hex",
                    "hex_floor", "console_pipe", "console_pipe_floor")}
    for c in ("hex", "hex_floor"):
        ir[c] /= HEX_BYTES
    ir["dropped"] = callgrind_ir(build, "dropped", runs, False, by_function="log_base_subsystem")
    ns = gbench_ns(build, cfg["gbench_min_time"], private_devlog)

    def pair(figure, case, floor, against, per, goal):
        r = ir[case] / ir[floor]
        row(figure + " [Ir/" + per + "]", "%.1f" % ir[case], against, "%.1f" % ir[floor],
            r, "<= %.2fx" % goal, r <= goal)
        if case in ns and floor in ns:
            row(figure + " [ns/" + per + ", gbench]", "%.1f" % ns[case], against,
                "%.1f" % ns[floor], ns[case] / ns[floor])

    pair("log: syslog message", "syslog", "syslog_floor", "vsyslog, same text", "msg", 1.10)
    pair("log: syslog message, bounded", "syslog_bounded", "syslog_floor", "vsyslog, same text",
         "msg", 0.85)
    pair("log: console message", "console", "console_floor",
         "time + vfprintf, same line", "msg", 1.10)
    # Where the line goes past stdio: a system call there shows in ns only.
    pair("log: console message, line-buffered pipe", "console_pipe", "console_pipe_floor",
         "time + vfprintf, same line and pipe", "msg", 1.10)
    # What users pay on a pipe: real time against fprintf of the same line.
    for case, floor, what in (("console_pipe", "console_pipe_floor", "line-buffered stdout"),
                              ("console_stderr_pipe", "console_stderr_pipe_floor", "stderr")):
        if case in ns and floor in ns:
            r = ns[case] / ns[floor]
            row("log: console line, %s to a pipe [ns/msg, gbench median]" % what,
                "%.1f" % ns[case], "fprintf, same line, same run", "%.1f" % ns[floor], r,
                "<= 1.10x", r <= 1.10)
    row("log: dropped debug message [Ir/msg]", "%.1f" % ir["dropped"], "call to return", "",
        None, "<= 20 Ir", ir["dropped"] <= 20)
    if "dropped" in ns:
        row("log: dropped debug message [ns/msg, gbench]", "%.2f" % ns["dropped"])
    pair("log: hex dump 4 KiB, no-op hook", "hex", "hex_floor", 'snprintf("%02X ") loop',
         "byte", 1.2)
    if private_devlog:
        bench_stalled(build, cfg)
    else:
        notes.append("stalled syslog: not measured, /dev/log cannot be bound here")


SYSCALL_LINES = 1000


def console_calls(program, who, stream, target, buffering):
    """System calls per line of SYSCALL_LINES console lines, counted by strace
    between the program's two marks."""
    with tempfile.NamedTemporaryFile(prefix="strace.", delete=False) as t:
        path = t.name
    try:
        subprocess.run(["strace", "-qq", "-o", path, program, who, stream, target, buffering,
                        str(SYSCALL_LINES)], check=True, stdout=subprocess.DEVNULL)
        calls, inside = 0, False
        with open(path) as f:
            for line in f:
                if '"vesk-region"' in line:
                    if inside:
                        break
                    inside = True
                elif inside and not line.startswith(("---", "+++")):
                    calls += 1
        return calls / SYSCALL_LINES
    finally:
        os.unlink(path)


def bench_console_syscalls(build, musl_vesk):
    """The console line's system calls per line against fprintf's, on glibc
    and musl, each standard stream on a pipe and on /dev/null, in each
    buffering (default: as the C library leaves it)."""
    if shutil.which("strace") is None:
        notes.append("console system calls: not counted, no strace")
        return
    programs = [("glibc", os.path.join(build, "bench", "console_syscalls"))]
    if musl_vesk and shutil.which("musl-gcc"):
        musl_program = os.path.join(build, "bench", "console_syscalls_musl")
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run(["musl-gcc", "-O2", "-static", "-I", os.path.join(here, "..", "lib", "vesk",
                        "include"), os.path.join(here, "console_syscalls.c"), musl_vesk, "-o",
                        musl_program], check=True)
        programs.append(("musl", musl_program))
    else:
        notes.append("console system calls: musl not counted (no musl-gcc or library)")
    for libc, program in programs:
        for stream in ("stdout", "stderr"):
            for target in ("pipe", "null"):
                for buffering in ("default", "full", "line", "none"):
                    ours = console_calls(program, "vesk", stream, target, buffering)
                    ref = console_calls(program, "fprintf", stream, target, buffering)
                    row("log: console calls/line, %s %s %s %s" % (libc, stream,
                        "/dev/null" if target == "null" else target, buffering),
                        "%.3f" % ours, "fprintf, same stream", "%.3f" % ref,
                        ours / ref if ref > 0 else None, "<= fprintf", ours <= ref)


def bench_stalled(build, cfg):
    """Real time per line, bounded path on, while /dev/log is bound but never read
    and its queue is full (bench/log_stalled)."""
    rounds, lines = cfg["stalled_rounds"], cfg["stalled_lines"]
    res = subprocess.run([os.path.join(build, "bench", "log_stalled"), str(rounds), str(lines)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    samples = [int(x) for x in res.stdout.split()]
    if res.returncode != 0:
        row("log: stalled syslog, per line", "failed", "", "", None,
            "<= %d ms" % STALL_GOAL_MS, False)
        notes.append("stalled syslog: log_stalled ended with status %d after %d lines: %s"
                     % (res.returncode, len(samples),
                        "a line blocked (SIGALRM)" if res.returncode == -signal.SIGALRM
                        else res.stderr.strip()))
        return
    med, top = statistics.median(samples), max(samples)
    row("log: stalled syslog, per line", spread(samples), "", "", None,
        "med <= %d ms" % STALL_GOAL_MS, med <= STALL_GOAL_MS * 1e6)
    row("log: stalled syslog, longest line", "%.3f ms" % (top / 1e6), "", "", None,
        "<= %d ms" % STALL_GOAL_MS, top <= STALL_GOAL_MS * 1e6)
    notes.append("stalled syslog: %d rounds of %d lines, each round against a full queue "
                 "that is never read; the first line of a round may wait, the rest may not"
                 % (rounds, lines))


# ---------------------------------------------------------------- supervisors

def read_events(log):
    """[(what, ns, pid, ppid)] from a probe log (and the 'exec' line)."""
    events = []
    try:
        with open(log) as f:
            for line in f:
                p = line.split()
                if len(p) >= 2:
                    events.append((p[0], int(p[1]), int(p[2]) if len(p) > 2 else 0,
                                   int(p[3]) if len(p) > 3 else 0))
    except FileNotFoundError:
        pass
    return events


def wait_events(log, what, count, timeout_s):
    deadline = time.monotonic() + timeout_s
    while True:
        got = [e for e in read_events(log) if e[0] == what]
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.001)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def reap(pid, timeout_s):
    """Waits for a child (or, for a stranger, its disappearance)."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return True
        except ChildProcessError:
            if not alive(pid):
                return True
        time.sleep(0.005)
    return False


def kill_quietly(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def proc_fields(pid, name, fields):
    out = {}
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in fields:
                out[key] = int(rest.split()[0])
    return out


def stripped_size(path, scratch):
    """text + data of a stripped copy, by size(1)."""
    copy = os.path.join(scratch, "stripped." + os.path.basename(path))
    subprocess.run(["strip", "-o", copy, path], check=True)
    out = subprocess.run(["size", copy], check=True, stdout=subprocess.PIPE, text=True).stdout
    text, data = out.splitlines()[1].split()[:2]
    return int(text) + int(data)


class Kind:
    """One supervisor: how to start it on the probe and how to ask it to stop."""

    def __init__(self, name, binary, pause_s, control_fifo=False, env=None,
                 pause_from="end"):
        self.name, self.binary, self.pause_s = name, binary, pause_s
        self.control_fifo = control_fifo  # peers: 'd' on supervise/control
        self.env = env or {}
        # Where the nominal pause counts from: the daemon's end, or (for a
        # supervisor that throttles starts) its previous start.
        self.pause_from = pause_from


def start(kind, scratch, probe, log, extra_env=None, background=False):
    """Starts a supervisor; returns (pid, service dir). Writes 'exec <ns>'."""
    sdir = tempfile.mkdtemp(prefix=kind.name + ".", dir=scratch)
    bindir = os.path.join(scratch, "bin")
    env = dict(os.environ, PROBE_LOG=log, PATH=bindir + ":" + os.environ.get("PATH", ""))
    env.update(kind.env)
    env.update(extra_env or {})
    if kind.control_fifo:
        os.symlink(probe, os.path.join(sdir, "run"))
        argv = [kind.binary, sdir]
    elif kind.name.startswith("zudurezaz"):
        argv = [kind.binary] + ([] if background else ["-f"])
    elif kind.name == ALONE:
        argv = [probe]
    else:
        argv = [kind.binary, str(kind.pause_s), probe]
    launcher = os.path.join(os.path.dirname(probe), "launch")
    null = open(os.devnull, "r+")
    proc = subprocess.Popen([launcher, log] + argv, env=env, cwd=sdir, stdin=null, stdout=null,
                            stderr=null)
    null.close()
    return proc.pid, sdir


def request_stop(kind, pid, sdir, exit_too=False):
    """Sends the stop request (to a peer, with exit_too: 'x' as well, so that
    it exits once the service is down); returns the time it was sent."""
    if kind.control_fifo:
        fifo = os.path.join(sdir, "supervise", "control")
        deadline = time.monotonic() + 2
        while not os.path.exists(fifo) and time.monotonic() < deadline:
            time.sleep(0.001)
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        t = now_ns()
        os.write(fd, b"dx" if exit_too else b"d")
        os.close(fd)
        return t
    t = now_ns()
    os.kill(pid, signal.SIGTERM if kind.name == ALONE else signal.SIGUSR1)
    return t


def finish(kind, pid, sdir, log):
    """Ends the supervisor and every probe it started."""
    if kind.control_fifo:
        try:
            fd = os.open(os.path.join(sdir, "supervise", "control"), os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"dx")
            os.close(fd)
        except OSError:
            pass
    if not reap(pid, 2.0):
        kill_quietly(pid)
        reap(pid, 2.0)
    for e in read_events(log):
        if e[0] == "start" and alive(e[2]):
            kill_quietly(e[2])


def one_launch(kind, scratch, probe):
    """Start-up and stop latency of one foreground run, in ns. The stop counts
    from the request to the supervisor's end, once the daemon has ended too
    (the probe alone: to its own end)."""
    log = os.path.join(scratch, "launch.log")
    if os.path.exists(log):
        os.unlink(log)
    pid, sdir = start(kind, scratch, probe, log)
    starts = wait_events(log, "start", 1, 5)
    if not starts:
        finish(kind, pid, sdir, log)
        raise RuntimeError(kind.name + ": the probe did not start")
    exec_ns = [e for e in read_events(log) if e[0] == "exec"][0][1]
    time.sleep(STOP_AFTER_S)
    timed_out = []

    def watchdog_fired():
        timed_out.append(True)
        kill_quietly(pid)

    watchdog = threading.Timer(5, watchdog_fired)
    watchdog.start()
    sent = request_stop(kind, pid, sdir, exit_too=True)
    os.waitpid(pid, 0)  # the launcher's pid is the supervisor's: it exec'd it
    ended = now_ns()
    watchdog.cancel()
    terms = wait_events(log, "term", 1, 5)
    finish(kind, pid, sdir, log)
    stopped = None
    if terms and not timed_out:
        # A supervisor that ended first is counted to the daemon's end.
        stopped = max(ended, terms[0][1]) - sent
    return starts[0][1] - exec_ns, stopped


def idle(kind, scratch, probe, cfg, background=False):
    """Wakeups over the window, and Pss / Private_Dirty (kB) meanwhile: the
    median of 3 samples, at a quarter, half and three quarters of it."""
    log = os.path.join(scratch, "idle.log")
    if os.path.exists(log):
        os.unlink(log)
    pid, sdir = start(kind, scratch, probe, log, background=background)
    starts = wait_events(log, "start", 1, 5)
    if background:
        reap(pid, 5)  # the user's process ends once the background copy exists
    sup = starts[0][3] if starts else pid
    time.sleep(cfg["settle_s"])
    keys = ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")
    before = proc_fields(sup, "status", keys)
    samples = []
    for _ in range(3):
        time.sleep(cfg["idle_window_s"] / 4)
        samples.append(proc_fields(sup, "smaps_rollup", ("Pss", "Private_Dirty")))
    time.sleep(cfg["idle_window_s"] / 4)
    mem = {f: statistics.median(m[f] for m in samples) for f in ("Pss", "Private_Dirty")}
    after = proc_fields(sup, "status", keys)
    request_stop(kind, sup, sdir)
    finish(kind, sup if background else pid, sdir, log)
    return sum(after[k] - before[k] for k in keys), mem


def restarts(kind, scratch, probe, count):
    """Restart overhead samples (ns): from a probe's end to the next start,
    less the nominal pause."""
    log = os.path.join(scratch, "restart.log")
    if os.path.exists(log):
        os.unlink(log)
    pid, sdir = start(kind, scratch, probe, log, extra_env={"PROBE_RUN_MS": str(PROBE_RUN_MS)})
    wait_events(log, "start", count + 1, (count + 1) * (kind.pause_s + 2) + 5)
    request_stop(kind, pid, sdir)
    finish(kind, pid, sdir, log)
    ev = read_events(log)
    starts = [e for e in ev if e[0] == "start"]
    ends = {e[2]: e[1] for e in ev if e[0] == "end"}
    samples = []
    for prev, nxt in zip(starts, starts[1:]):
        since = prev[1] if kind.pause_from == "start" else ends.get(prev[2])
        if since is not None:
            samples.append(nxt[1] - since - kind.pause_s * 1_000_000_000)
    return samples


def devlog_drainer():
    """A process that receives and drops what is sent to /dev/log."""
    pid = os.fork()
    if pid == 0:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            if os.path.exists("/dev/log"):
                os.unlink("/dev/log")
            s.bind("/dev/log")
            while True:
                s.recv(4096)
        finally:
            os._exit(0)
    return pid


def measure_kind(kind, scratch, probe, cfg):
    """Every figure of one supervisor, in a dict."""
    res = {"size": stripped_size(kind.binary, scratch)}
    res["wake"], res["mem"] = idle(kind, scratch, probe, cfg,
                                   background=kind.name == "zudurezaz")
    res["start"], res["stop"] = [], []
    for _ in range(cfg["launches"]):
        started, stopped = one_launch(kind, scratch, probe)
        res["start"].append(started)
        if stopped is not None:
            res["stop"].append(stopped)
    count = cfg["restarts_ours"] if kind.pause_s == OUR_PAUSE_S else cfg["restarts_peer"]
    res["restart"] = restarts(kind, scratch, probe, count)
    return res


# ---------------------------------------------------------------- goals

# Timings are judged against the floor measured in the same run, never in
# absolute milliseconds: on a shared machine fork and exec alone vary by more
# than any fixed goal could allow.
FLOOR_RATIO_GOAL = 1.10
# Private_Dirty beyond the floor's: glibc's zone data for the local timestamp.
DIRTY_OVER_FLOOR_KB = 12
BUILD_CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "cmake",
                            "BuildChecks.cmake")


def size_budget():
    """The build check's size budget for this machine's dynamic supervisor
    (the bench build is native, MinSizeRel, GCC, fixed address), read from
    cmake/BuildChecks.cmake so that the figure lives in one place: the
    set(zudurezaz_budget N) of the branch whose CMAKE_SYSTEM_PROCESSOR
    pattern matches. None when no branch matches."""
    with open(BUILD_CHECKS) as f:
        text = f.read()
    branch = re.compile(r'CMAKE_SYSTEM_PROCESSOR MATCHES "([^"]+)"\)\s*\n\s*'
                        r'set\(zudurezaz_budget (\d+)\)')
    for pattern, budget in branch.findall(text):
        if re.search(pattern, os.uname().machine):
            return int(budget)
    return None


def report_supervisors(res, cfg, peer_names):
    """The table rows: ours with its goal, then the others for reference."""
    ours = res["zudurezaz"]
    peers = [n for n in peer_names if n in res]

    def others(figure_of):
        for name in ["zudurezaz -f", "floor"] + peer_names + [ALONE]:
            if name in res:
                text = figure_of(res[name])
                if text is not None:
                    row("  " + name, text)
            elif name in peer_names:
                row("  " + name, "unavailable")

    def least_peer(value_of):
        return min(((value_of(res[n]), n) for n in peers), default=(None, None))

    row("sup: wakeups while daemon runs (%g s)" % cfg["idle_window_s"], str(ours["wake"]),
        "", "", None, "0", ours["wake"] == 0)
    others(lambda r: str(r["wake"]) if "wake" in r else None)

    for field in ("Pss", "Private_Dirty"):
        v = ours["mem"][field]
        if "floor" in res:
            f = res["floor"]["mem"][field]
            if field == "Private_Dirty":
                row("sup: memory %s [kB]" % field, str(v), "floor", str(f), v / f,
                    "<= floor + %d kB" % DIRTY_OVER_FLOOR_KB, v <= f + DIRTY_OVER_FLOOR_KB)
            else:
                row("sup: memory %s [kB]" % field, str(v), "floor", str(f), v / f, "<= 1.05x",
                    v <= 1.05 * f)
        least, who = least_peer(lambda r: r["mem"][field])
        if least is not None:
            row("sup: memory %s vs peers [kB]" % field, str(v), "least: " + who, str(least),
                v / least, "<= 1.00x", v <= least)
        others(lambda r: str(r["mem"][field]) if "mem" in r else None)

    budget = size_budget()
    if budget is not None:
        row("sup: size text+data, stripped [B]", str(ours["size"]), "build check's budget",
            str(budget), ours["size"] / budget, "<= budget", ours["size"] <= budget)
    else:
        row("sup: size text+data, stripped [B]", str(ours["size"]),
            "no budget for %s in cmake/BuildChecks.cmake" % os.uname().machine)
    least, who = least_peer(lambda r: r["size"])
    if least is not None:
        row("sup: size vs peers [B]", str(ours["size"]), "least: " + who, str(least),
            ours["size"] / least, "<= 0.50x", 2 * ours["size"] <= least)
    others(lambda r: str(r["size"]) if "size" in r else None)

    def timing(figure, key):
        m = median_ms(ours[key])
        ref = median_ms(res["floor"][key]) if "floor" in res else None
        # A floor at or below zero (an overhead within the clock's noise)
        # gives no ratio to judge by.
        ratio = m / ref if m is not None and ref is not None and ref > 0 else None
        row(figure, spread(ours[key]), "floor, same run" if ref is not None else "",
            "med %.3f ms" % ref if ref is not None else "", ratio,
            "med <= %.2fx floor" % FLOOR_RATIO_GOAL,
            None if ratio is None else ratio <= FLOOR_RATIO_GOAL)
        others(lambda r: spread(r[key]) if key in r else None)

    timing("sup: stop latency", "stop")
    timing("sup: restart overhead", "restart")
    timing("sup: start-up (foreground)", "start")
    notes.append("wakeups and memory of zudurezaz in the background, as it ships; "
                 "'zudurezaz -f' in the foreground")
    notes.append("stop: the request goes %.1f s after the daemon's start (daemontools' "
                 "supervise reads no command for a second after a start)" % STOP_AFTER_S)
    notes.append("restart overhead: next start - end - nominal pause (zudurezaz %d s, "
                 "floor and peers %d s; the probe runs %d ms, so the peers' one-second "
                 "throttle applies; supervise's counts from the previous start)"
                 % (OUR_PAUSE_S, PEER_PAUSE_S, PROBE_RUN_MS))
    notes.append("start-up counts from the exec of the supervisor by bench/launch; "
                 "'%s' is the probe exec'd directly (the machine's exec cost), and its stop "
                 "latency is a SIGTERM sent straight to it" % ALONE)


def bench_scratch(build, prefix, private_devlog):
    """A scratch folder whose bin/pelk is the probe, and the /dev/log drainer
    where the log is private: (scratch, probe, drainer or None)."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    probe = os.path.join(build, "bench", "probe")
    os.mkdir(os.path.join(scratch, "bin"))
    os.symlink(probe, os.path.join(scratch, "bin", "pelk"))
    drainer = devlog_drainer() if private_devlog else None
    if drainer:
        time.sleep(0.1)
    return scratch, probe, drainer


def bench_cleanup(scratch, drainer):
    if drainer:
        kill_quietly(drainer)
        os.waitpid(drainer, 0)
    subprocess.run(["rm", "-rf", scratch])


def bench_supervisors(build, peers, cfg, private_devlog):
    scratch, probe, drainer = bench_scratch(build, "zudurezaz-bench.", private_devlog)

    ours = Kind("zudurezaz", os.path.join(build, "util", "zudurezaz", "zudurezaz"), OUR_PAUSE_S)
    kinds = [ours, Kind("floor", os.path.join(build, "bench", "floor_supervisor"),
                        PEER_PAUSE_S)]
    libdir = os.path.join(peers, "usr", "lib", "x86_64-linux-gnu") if peers else ""
    peer_names = []
    # daemontools' supervise waits for a second after the previous start.
    for name, pause_from in (("runsv", "end"), ("s6-supervise", "end"), ("supervise", "start")):
        peer_names.append(name)
        path = os.path.join(peers, "usr", "bin", name) if peers else ""
        if path and os.access(path, os.X_OK):
            kinds.append(Kind(name, path, PEER_PAUSE_S, control_fifo=True,
                              pause_from=pause_from, env={"LD_LIBRARY_PATH": libdir}))

    res = {}
    try:
        for k in kinds:
            try:
                res[k.name] = measure_kind(k, scratch, probe, cfg)
            except Exception as e:  # a peer that misbehaves loses its rows, not the run
                if k is ours:
                    raise
                notes.append("%s unavailable: %s" % (k.name, e))
        wake, mem = idle(ours, scratch, probe, cfg)
        res["zudurezaz -f"] = {"wake": wake, "mem": mem}
        res[ALONE] = {"start": [], "stop": []}
        for _ in range(cfg["launches"]):
            started, stopped = one_launch(Kind(ALONE, probe, 0), scratch, probe)
            res[ALONE]["start"].append(started)
            if stopped is not None:
                res[ALONE]["stop"].append(stopped)
    finally:
        bench_cleanup(scratch, drainer)
    report_supervisors(res, cfg, peer_names)


# ---------------------------------------------------------------- static musl

# As firmware builders link: musl-gcc -Os, static, stripped.
STATIC_DIRTY_GOAL_KB = 12  # three pages


def static_size_budget():
    """The static musl x86-64 supervisor's budget in cmake/BuildChecks.cmake."""
    with open(BUILD_CHECKS) as f:
        m = re.search(r"set\(zudurezaz_static_musl_x86_64_budget (\d+)\)", f.read())
    return int(m.group(1))


def report_static(res, cfg, peer_names, unavailable):
    """The static block's rows: ours with its goals, then the others."""
    ours = res["zudurezaz"]
    size_goal = static_size_budget()
    floor = res.get("floor")
    peers = [n for n in peer_names if n in res]

    said = set()  # the reason a peer is missing, given once

    def others(figure_of):
        for name in ["floor"] + peer_names:
            if name in res:
                text = figure_of(res[name])
                if text is not None:
                    row("  " + name, text)
            elif name in peer_names:
                why = "" if name in said else ": " + unavailable.get(name, "not built")
                said.add(name)
                row("  " + name, "unavailable" + why)

    def least_peer(value_of):
        return min(((value_of(res[n]), n) for n in peers), default=(None, None))

    size = ours["size"]
    row("static: size text+data, stripped [B]", str(size), "build check's budget", str(size_goal),
        size / size_goal, "<= %d" % size_goal, size <= size_goal)
    if floor:
        row("static: size vs floor [B]", str(size), "floor", str(floor["size"]),
            size / floor["size"])
    least, who = least_peer(lambda r: r["size"])
    if least is not None:
        row("static: size vs peers [B]", str(size), "least: " + who, str(least), size / least,
            "aim <= 1.00x")
    others(lambda r: str(r["size"]))

    for field in ("Private_Dirty", "Pss"):
        v = ours["mem"][field]
        if field == "Private_Dirty":
            row("static: memory Private_Dirty [kB]", str(v), "", "", None,
                "<= %d kB" % STATIC_DIRTY_GOAL_KB, v <= STATIC_DIRTY_GOAL_KB)
        least, who = least_peer(lambda r: r["mem"][field])
        if least is not None:
            row("static: memory %s vs peers [kB]" % field, str(v), "least: " + who, str(least),
                v / least, "<= 1.00x" if field == "Private_Dirty" else "",
                v <= least if field == "Private_Dirty" else None)
        else:
            row("static: memory %s [kB]" % field, str(v))
        others(lambda r: str(r["mem"][field]) if "mem" in r else None)

    row("static: wakeups while daemon runs (%g s)" % cfg["idle_window_s"], str(ours["wake"]),
        "", "", None, "0", ours["wake"] == 0)
    others(lambda r: str(r["wake"]) if "wake" in r else None)
    for figure, key in (("stop latency", "stop"), ("restart overhead", "restart"),
                        ("start-up (foreground)", "start")):
        m = median_ms(ours[key])
        ref = median_ms(floor[key]) if floor else None
        ratio = m / ref if m is not None and ref is not None and ref > 0 else None
        row("static: " + figure, spread(ours[key]), "floor, same run" if ref is not None else "",
            "med %.3f ms" % ref if ref is not None else "", ratio,
            "med <= %.2fx floor" % FLOOR_RATIO_GOAL,
            None if ratio is None else ratio <= FLOOR_RATIO_GOAL)
        others(lambda r: spread(r[key]) if key in r else None)
    notes.append("static block: each built with musl, -Os, static, stripped; zudurezaz in the "
                 "background as it ships; 'floor' is bench/floor_static.c, the C library calls "
                 "the supervisor makes and no code of its own; memory is the median of 3 runs, each "
                 "the median of 3 samples")


def bench_static(build, static_dir, supervisor, cfg, private_devlog):
    """The static musl block: our supervisor, the floor program and the peers
    that bench/static-peers.sh built from Debian's source packages."""
    scratch, probe, drainer = bench_scratch(build, "zudurezaz-bench-static.", private_devlog)
    bindir = os.path.join(static_dir, "bin")
    kinds = [Kind("zudurezaz", supervisor, OUR_PAUSE_S),
             Kind("floor", os.path.join(bindir, "floor_static"), PEER_PAUSE_S)]
    unavailable = {}
    try:
        with open(os.path.join(static_dir, "unavailable")) as f:
            for line in f:
                name, _, why = line.partition(": ")
                unavailable[name.strip()] = why.strip()
    except FileNotFoundError:
        pass
    peer_names = []
    for name, pause_from in (("runsv", "end"), ("s6-supervise", "end"), ("supervise", "start")):
        peer_names.append(name)
        path = os.path.join(bindir, name)
        if os.access(path, os.X_OK):
            kinds.append(Kind(name, path, PEER_PAUSE_S, control_fifo=True, pause_from=pause_from))
    res = {}
    try:
        for k in kinds:
            try:
                res[k.name] = measure_kind(k, scratch, probe, cfg)
                # Where the kernel puts the stack moves a few dirty pages
                # from run to run: the median of three runs.
                mems = [res[k.name]["mem"]] + [
                    idle(k, scratch, probe, cfg, background=k.name == "zudurezaz")[1]
                    for _ in range(2)]
                res[k.name]["mem"] = {f: statistics.median(m[f] for m in mems)
                                      for f in ("Pss", "Private_Dirty")}
            except Exception as e:
                if k is kinds[0]:
                    raise
                unavailable[k.name] = str(e)
    finally:
        bench_cleanup(scratch, drainer)
    report_static(res, cfg, peer_names, unavailable)


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build directory with ZUDUREZAZ_BENCH=ON")
    ap.add_argument("--peers", default="", help="folder where the peers' packages are unpacked")
    ap.add_argument("--smoke", action="store_true", help="few samples, short windows")
    ap.add_argument("--private-devlog", action="store_true",
                    help="/dev/log is private here: bind it")
    ap.add_argument("--musl-vesk", default="", help="the library's static archive for musl")
    ap.add_argument("--static", default="", help="folder of bench/static-peers.sh's programs")
    ap.add_argument("--static-zudurezaz", default="",
                    help="the supervisor built static with musl: adds the static block")
    ap.add_argument("--only-static", action="store_true", help="the static block alone")
    args = ap.parse_args()
    cfg = SMOKE if args.smoke else FULL
    args.build = os.path.abspath(args.build)
    args.peers = os.path.abspath(args.peers) if args.peers else ""
    t0 = time.monotonic()
    load_before = loadavg()
    try:
        if not args.only_static:
            bench_logging(args.build, cfg, args.private_devlog)
            bench_console_syscalls(args.build, args.musl_vesk)
            bench_supervisors(args.build, args.peers, cfg, args.private_devlog)
        if args.static_zudurezaz:
            bench_static(args.build, os.path.abspath(args.static),
                         os.path.abspath(args.static_zudurezaz), cfg, args.private_devlog)
        else:
            notes.append("static block: not measured (no musl-gcc)")
    finally:
        notes.append("load average (1 min) before %s, after %s on %d CPUs: timings on a busy "
                     "machine are noisy, instruction counts are not"
                     % (load_before, loadavg(), os.cpu_count() or 0))
        print_table()  # what was measured, also when a step broke
    print("(%s run, %.0f s)" % ("smoke" if args.smoke else "full", time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
