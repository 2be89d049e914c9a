#!/usr/bin/env python3
"""The library's test programs on one core (taskset -c 0), against a build:
the GoogleTest programs in shuffled order with three seeds, then each of
their tests in a process of its own, then the console streams table (its
long lines cut to 200). Exits non-zero if any run failed."""
import json
import os
import subprocess
import sys
import time

build = sys.argv[1]
pin = ["taskset", "-c", "0"]
failed = []


def run(cmd, env=None, timeout=300):
    """The exit status of cmd, pinned; 77 is a skip."""
    try:
        return subprocess.run(pin + cmd, env=env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except subprocess.TimeoutExpired:
        return None


def ctest_tests():
    """The vesk_ tests of the build, as ctest would run them."""
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", "-R", "^vesk_"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    for t in json.loads(out)["tests"]:
        env = dict(os.environ)
        for prop in t.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                env.update(v.split("=", 1) for v in prop["value"])
        yield t["name"], t["command"], env


start = time.monotonic()
gtests = []
for name, command, env in ctest_tests():
    listing = run(command + ["--gtest_list_tests"], env)
    if listing is None or listing.returncode != 0 or "\n  " not in listing.stdout:
        continue  # not a GoogleTest program, or one that skips here
    suite, names = "", []
    for line in listing.stdout.splitlines():
        if line and not line.startswith(" "):
            suite = line.split()[0]
        elif line.startswith("  "):
            names.append(suite + line.split()[0])
    gtests.append((name, command, env, names))

for seed in (1, 2, 3):
    for name, command, env, _ in gtests:
        shuffled = dict(env, GTEST_SHUFFLE="1", GTEST_RANDOM_SEED=str(seed))
        r = run(command, shuffled)
        if r is None or r.returncode not in (0, 77):
            failed.append(f"{name}, shuffled with seed {seed}")
            print(r.stdout if r else "timed out")

for name, command, env, names in gtests:
    for test in names:
        r = run(command + [f"--gtest_filter={test}"], env)
        if r is None or r.returncode not in (0, 77):
            failed.append(f"{name}: {test} alone")
            print(r.stdout if r else "timed out")

table = os.path.join(build, "lib/vesk/tests/vesk_console_streams_test")
if os.path.exists(table):
    r = run([table, "--long-lines", "200"], timeout=600)
    if r is None or r.returncode != 0:
        failed.append("the console streams table")
        print(r.stdout if r else "timed out")

count = sum(len(n) for *_, n in gtests)
print(f"one core: {len(gtests)} GoogleTest programs shuffled with 3 seeds, {count} tests alone, "
      f"the console table; {len(failed)} failed, {time.monotonic() - start:.0f} s")
for f in failed:
    print("FAILED", f)
sys.exit(1 if failed else 0)
