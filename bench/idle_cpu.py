#!/usr/bin/env python3
"""idle_cpu: the processor time a window program uses at rest, as a share of one core.

    idle_cpu.py [--settle S] [--measure S] [--click X,Y] [--minimise] [--count FILE] [--check-redraw]
                [--threads] -- PROGRAM ARGS...

Starts PROGRAM (DISPLAY must be set), waits for its visible window titled "Quillark", lets it settle,
optionally clicks at X,Y inside the window (then settles again), with --minimise minimises the window
(then settles again), and measures the user + system time of
the program and all its descendants over MEASURE seconds: for each process of the tree the times of
its own threads and of its reaped children (so a short-lived child started and reaped meanwhile is
counted too), in sum and by process name. With --count, the lines FILE gained during the measurement;
with --check-redraw, whether the window's content changed over 4.5 s after it (a page that polls
redraws its figures); with --threads, the time of each thread by process and thread name as well, and
how often each was woken per second (a frame clock left running shows as a thread woken at display
rate). Ends the program with SIGTERM and prints one JSON line. Benchmarks only.
"""
import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        kids.setdefault(int(fields[1]), []).append(int(name))
    return kids


def tree_seconds(root):
    """utime + stime + cutime + cstime of `root` and every live descendant, in seconds: the sum, the
    number of processes, and the seconds by process name."""
    kids = children_map()
    total, count, stack, by_name = 0, 0, [root], {}
    while stack:
        pid = stack.pop()
        try:
            with open(f"/proc/{pid}/stat") as f:
                name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
                fields = rest.split()
        except (OSError, IndexError, ValueError):
            continue
        # After the command: state is field 3, utime..cstime are fields 14..17 (1-based, whole line).
        seconds = sum(int(v) for v in fields[11:15]) / TICKS
        total += seconds
        by_name[name] = by_name.get(name, 0) + seconds
        count += 1
        stack.extend(kids.get(pid, []))
    return total, count, by_name


def thread_seconds(root):
    """utime + stime of every thread of `root` and its live descendants, in seconds, and the times
    each was woken (its voluntary and involuntary context switches), keyed "process/thread" (threads of
    one name summed)."""
    kids = children_map()
    out, woken, stack = {}, {}, [root]
    while stack:
        pid = stack.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
            except (OSError, IndexError, ValueError):
                continue
            key = f"{process}/{name}"
            out[key] = out.get(key, 0) + sum(int(v) for v in rest.split()[11:13]) / TICKS
            woken[key] = woken.get(key, 0) + switches
        stack.extend(kids.get(pid, []))
    return out, woken


def window_id(limit=120):
    end = time.time() + limit
    while time.time() < end:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillark$"],
                             capture_output=True, text=True).stdout.split()
        if out:
            return out[-1]
        time.sleep(0.2)
    return None


def shot(wid):
    data = subprocess.run(["import", "-window", wid, "rgb:-"], capture_output=True).stdout
    return hashlib.sha256(data).hexdigest()


def lines(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--measure", type=float, default=60)
    parser.add_argument("--click")
    parser.add_argument("--minimise", action="store_true")
    parser.add_argument("--count")
    parser.add_argument("--check-redraw", action="store_true")
    parser.add_argument("--threads", action="store_true")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.program[1:] if args.program[:1] == ["--"] else args.program

    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {}
    try:
        wid = window_id()
        if wid is None:
            print(json.dumps({"error": "no window"}))
            return 1
        time.sleep(args.settle)
        if args.click:
            x, y = args.click.split(",")
            subprocess.run(["xdotool", "mousemove", "--window", wid, x, y, "click", "1"], check=True)
            subprocess.run(["xdotool", "mousemove", "--window", wid, "900", "700"], check=True)
            time.sleep(args.settle)
        if args.minimise:
            subprocess.run(["xdotool", "windowminimize", wid], check=True)
            time.sleep(args.settle)
        calls_before = lines(args.count) if args.count else 0
        threads_before, woken_before = thread_seconds(child.pid) if args.threads else ({}, {})
        cpu_before, _, names_before = tree_seconds(child.pid)
        wall_before = time.monotonic()
        time.sleep(args.measure)
        cpu_after, procs, names_after = tree_seconds(child.pid)
        threads_after, woken_after = thread_seconds(child.pid) if args.threads else ({}, {})
        wall = time.monotonic() - wall_before
        result = {"cpu_pct": 100 * (cpu_after - cpu_before) / wall, "wall_s": round(wall, 2), "procs": procs,
                  "by_process": {name: round(100 * (seconds - names_before.get(name, 0)) / wall, 2)
                                 for name, seconds in names_after.items()}}
        if args.threads:
            shares = {key: round(100 * (seconds - threads_before.get(key, 0)) / wall, 3)
                      for key, seconds in threads_after.items()}
            result["by_thread"] = dict(sorted(((k, v) for k, v in shares.items() if v > 0),
                                              key=lambda kv: -kv[1]))
            rates = {key: round((count - woken_before.get(key, 0)) / wall, 2) for key, count in woken_after.items()}
            result["wakeups_by_thread"] = dict(sorted(((k, v) for k, v in rates.items() if v > 0),
                                                      key=lambda kv: -kv[1]))
        if args.count:
            result["calls"] = lines(args.count) - calls_before
        if args.check_redraw:
            first = shot(wid)
            time.sleep(4.5)
            result["redrawn"] = shot(wid) != first
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=15)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
