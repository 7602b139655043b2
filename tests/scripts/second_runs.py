#!/usr/bin/env python3
"""Names the tests of a ctest log that passed only on their second run.

    second_runs.py <ctest output log>

Reads the result lines ("Test #12: name ....   Passed", "***Failed", "***Timeout", ...) of a run with
`--repeat until-pass:2` and prints each test whose first result was not a pass but a later one was, so
that a flaky test is seen instead of absorbed. Prints nothing when there is none; always exits 0.
"""
import re
import sys

RESULT = re.compile(r"Test\s+#\d+: (\S+) \.+\s*(\*\*\*)?(\S+)")


def second_runs(lines):
    results = {}
    for line in lines:
        match = RESULT.search(line)
        if match:
            results.setdefault(match.group(1), []).append(match.group(3) == "Passed" and not match.group(2))
    return [name for name, passes in results.items() if not passes[0] and any(passes[1:])]


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        names = second_runs(f)
    if names:
        print("Passed only on the second run (%d):" % len(names))
        for name in names:
            print("  " + name)


if __name__ == "__main__":
    main()
