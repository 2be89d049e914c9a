#!/usr/bin/env python3
"""Orders the device's tests longest first, so that the devices, which take
the next test in turn, end together: by the times of the last run (TIMES
files of device/run-tests, "<ms> <name>" lines) or, for a test not yet
timed, by its time limit.

  order-tests.py OUT LIST... [--times FILE]...
"""
import argparse
import shlex


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("lists", nargs="+")
    p.add_argument("--times", action="append", default=[])
    a = p.parse_args()

    times = {}
    for path in a.times:
        try:
            with open(path) as f:
                for line in f:
                    ms, name = line.rstrip("\n").split(" ", 1)
                    times[name] = int(ms)
        except OSError:
            pass
    lines = []
    for path in a.lists:
        with open(path) as f:
            lines += [line for line in f if line.startswith("t ")]

    def cost(line):
        words = shlex.split(line)  # t NAME DIR TIMEOUT ...
        return (words[1] in times, times.get(words[1], int(words[3]) * 1000))

    with open(a.out, "w") as f:
        f.write("".join(sorted(lines, key=cost, reverse=True)))


if __name__ == "__main__":
    main()
