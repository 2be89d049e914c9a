#!/usr/bin/env python3
"""Splits a cross build's CTest tests between the device and the host.

A test runs on the device when its command starts a target program (an
executable or library for the device's machine in its arguments) and every
other program it names exists in the device's image at the same path; the
rest (the build checks, which run host tools on the target files) run on the
host. Writes, for device/run-tests, one line per device test:

  t NAME WORKDIR TIMEOUT SKIP_CODE WILL_FAIL PASS_RE FAIL_RE SKIP_RE env [K=V...] COMMAND...

and the host's tests as a CTest regular expression (empty: none). The
emulator that lists GoogleTest's cases at build time is taken off the front
of a command: on the device the program runs itself.

  guest-tests.py BUILD IMAGE GUEST_LIST HOST_REGEX [-R REGEX] [--env K=V]... [--prefix P]
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

ELF_MACHINE_ARM = 40
# Properties the runner honours; a test with another one stops the split,
# so that nothing a test asks for is silently dropped.
KNOWN = {"WORKING_DIRECTORY", "TIMEOUT", "SKIP_RETURN_CODE", "ENVIRONMENT",
         "WILL_FAIL", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION",
         "SKIP_REGULAR_EXPRESSION", "LABELS", "RUN_SERIAL", "PROCESSORS",
         "RESOURCE_LOCK", "DISABLED"}
# ctest's own limit for a test without TIMEOUT.
DEFAULT_TIMEOUT = 1500


def elf_machine(path):
    """The ELF machine of an executable or shared object, None otherwise."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[16] not in (2, 3):
        return None
    return int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(re.escape(name) + r":[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return ""


def strip_emulator(command, emulator):
    for prefix in (emulator, emulator[:1]):
        if prefix and command[:len(prefix)] == prefix:
            return command[len(prefix):]
    return command


def runs_on_device(command, image):
    """True when the command starts a target program and names no program
    that the image lacks."""
    target = False
    for word in command:
        machine = elf_machine(word) if os.path.isabs(word) else None
        if machine == ELF_MACHINE_ARM:
            target = True
        elif machine is not None and not os.path.lexists(image + word):
            return False
    return target


def regex(values):
    values = values if isinstance(values, list) else [values]
    return "|".join("(%s)" % v for v in values)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("image")
    p.add_argument("guest_list")
    p.add_argument("host_regex")
    p.add_argument("-R", dest="select", default="")
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--prefix", default="", help="put before each name on the device")
    a = p.parse_args()

    show = ["ctest", "--test-dir", a.build, "--show-only=json-v1"]
    if a.select:
        show += ["-R", a.select]
    tests = json.loads(subprocess.run(show, check=True, capture_output=True, text=True).stdout)["tests"]
    emulator = [w for w in (cache_value(a.build, "ZUDUREZAZ_QEMU_PROGRAM"), "-L",
                            cache_value(a.build, "ZUDUREZAZ_SYSROOT")) if w]
    if len(emulator) != 3:
        emulator = emulator[:1]

    guest, host = [], []
    for t in tests:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        unknown = set(props) - KNOWN
        if unknown:
            sys.exit("%s: no support for %s" % (t["name"], ", ".join(sorted(unknown))))
        if props.get("DISABLED") or "command" not in t:
            continue
        command = strip_emulator(t["command"], emulator)
        if not runs_on_device(command, a.image):
            host.append(t["name"])
            continue
        words = ["t", a.prefix + t["name"], props.get("WORKING_DIRECTORY", a.build),
                 str(int(float(props.get("TIMEOUT", DEFAULT_TIMEOUT)))),
                 str(props.get("SKIP_RETURN_CODE", "")),
                 "1" if props.get("WILL_FAIL") else "0",
                 regex(props["PASS_REGULAR_EXPRESSION"]) if "PASS_REGULAR_EXPRESSION" in props else "",
                 regex(props["FAIL_REGULAR_EXPRESSION"]) if "FAIL_REGULAR_EXPRESSION" in props else "",
                 regex(props["SKIP_REGULAR_EXPRESSION"]) if "SKIP_REGULAR_EXPRESSION" in props else "",
                 "env"] + a.env + list(props.get("ENVIRONMENT", [])) + command
        guest.append(" ".join(shlex.quote(w) for w in words))

    with open(a.guest_list, "w") as f:
        f.write("".join(line + "\n" for line in guest))
    with open(a.host_regex, "w") as f:
        f.write("^(%s)$\n" % "|".join(re.sub(r"([][.^$|()*+?\\{}])", r"\\\1", n) for n in host) if host else "")
    print("%d tests for the device, %d for the host" % (len(guest), len(host)))


if __name__ == "__main__":
    main()
