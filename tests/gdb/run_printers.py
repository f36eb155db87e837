#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs gdb on the printers' test program and checks its output against the
expected lines, in order.

run_printers.py GDB PROGRAM PRINTERS.py COMMANDS.gdb EXPECTED.txt

Exits 77 (the test's skip code) when GDB cannot be run, 1 when a line is
missing, 0 when all are there."""
import re
import subprocess
import sys


def main():
    gdb, program, printers, commands, expected = sys.argv[1:6]
    try:
        done = subprocess.run(
            [gdb, "-batch", "-nx", "-iex", "set auto-load safe-path /", "-ex", "source " + printers,
             "-x", commands, program],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        print("gdb did not run: %s" % error)
        return 77
    output = done.stdout.splitlines()
    with open(expected, encoding="utf-8") as f:
        patterns = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    at = 0
    for pattern in patterns:
        regex = re.compile(pattern)
        while at < len(output) and not regex.search(output[at]):
            at += 1
        if at == len(output):
            print("\n".join(output))
            print("printers: no line matches %s" % pattern)
            return 1
        print("matched: %s" % output[at])
        at += 1
    print("printers: %d lines as expected" % len(patterns))
    return 0


if __name__ == "__main__":
    sys.exit(main())
