#!/usr/bin/env python3
"""Shares the device's tests out among N devices, one core each, so that
they end together: longest first, each to the device with the least work so
far, by the times of the last run (TIMES files of device/run-tests, "<ms>
<name>" lines) or, for a test not yet timed, a second.

  share-tests.py N OUT_PREFIX LIST... [--times FILE]...

writes OUT_PREFIX.1 to OUT_PREFIX.N, each in the order of the lists.
"""
import argparse
import shlex


def main():
    p = argparse.ArgumentParser()
    p.add_argument("n", type=int)
    p.add_argument("out_prefix")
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
    order = {line: i for i, line in enumerate(lines)}
    load = [0] * a.n
    shares = [[] for _ in range(a.n)]
    for line in sorted(lines, key=lambda l: -times.get(shlex.split(l)[1], 1000)):
        k = load.index(min(load))
        load[k] += times.get(shlex.split(line)[1], 1000)
        shares[k].append(line)
    for k, share in enumerate(shares, 1):
        with open("%s.%d" % (a.out_prefix, k), "w") as f:
            f.write("".join(sorted(share, key=order.get)))
    print("tests shared among %d devices, about %s s each" % (a.n, ", ".join(str(ms // 1000) for ms in load)))


if __name__ == "__main__":
    main()
