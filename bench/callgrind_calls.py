#!/usr/bin/env python3
"""Calls and inclusive instructions per block of chosen functions, from a
callgrind output file: how often the per-block path yields, reads the clock,
receives, or passes through the event loop, and what each costs.

    callgrind_calls.py CALLGRIND_OUT BLOCKS PATTERN...

Each pattern is matched against function names as a substring; every
function that matches is listed (at most four per pattern, most called first).
"""
import collections
import re
import sys

NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


def read(path):
    names = {}
    calls = collections.Counter()
    inclusive = collections.Counter()
    callee = None
    after_calls = False

    def name_of(text):
        match = NAME.match(text)
        if not match:
            return text
        number, name = match.groups()
        if name is not None:
            names[number] = name
        return names.get(number, text)

    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("cfn="):
                callee = name_of(line[4:])
            elif line.startswith("fn="):
                name_of(line[3:])
                callee = None
            elif line.startswith("calls="):
                calls[callee] += int(line[6:].split()[0])
                after_calls = True
            elif after_calls and line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                if len(parts) > 1:
                    inclusive[callee] += int(parts[1])
                after_calls = False
    return calls, inclusive


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    path, blocks, patterns = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    calls, inclusive = read(path)
    for pattern in patterns:
        found = sorted((name for name in calls if name and pattern in name), key=lambda n: -calls[n])[:4]
        if not found:
            print(f"   {pattern:<40.40} no calls")
        for name in found:
            print(f"   {name:<60.60} {calls[name] / blocks:8.3f} calls {inclusive[name] / blocks:9.0f} instr per block")


if __name__ == "__main__":
    main()
