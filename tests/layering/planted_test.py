#!/usr/bin/env python3
"""The include check fails on planted faults and passes on a tree that keeps the rule.

    planted_test.py <check_includes.py> [<src folder>]

Builds small trees in a temporary folder: one that keeps the rule, then one per fault (an upward
include, AppState below the application, an adaptor reaching past app_state.h, a cycle between two
area folders, an include path that climbs out of its folder). Given the real src/, it also plants
faults into copies of it: the image area's knots put back (the naming rules reading the model table,
the engine's slots holding the video job's slot) and a climbing include. Exits 1 when the check
answers any of them wrongly.
"""
import os
import shutil
import subprocess
import sys
import tempfile

GOOD = {
    "util/text.h": "",
    "platform/process.h": '#include "util/text.h"\n',
    "commands/dispatch.h": '#include "platform/process.h"\n',
    "settings/settings.h": '#include "util/text.h"\n',
    "server/server_process.h": '#include "settings/settings.h"\n',
    "settings/settings_commands.cpp": '#include "app/app_state.h"\n#include "server/server_process.h"\n',
    "app/app_state.h": '#include "settings/settings.h"\n',
    "app/build_settings.h": "",
    "app/app.h": '#include "app/app_state.h"\n',
    "platform/shell/shell.h": '#include "commands/dispatch.h"\n#include "app/app.h"\n',
    "platform/shell/gtk_shell.h": '#include "platform/shell/shell.h"\n',
    "platform/shell/shell.cpp": '#include "platform/shell/gtk_shell.h"\n',
}

# (name, file to add or replace, its text, a piece of the expected fault line)
PLANTED = [
    ("upward include", "util/json.h", '#include "commands/dispatch.h"\n', "util may not include commands"),
    ("platform sees an area", "platform/paths.h", '#include "settings/settings.h"\n', "platform may not include areas"),
    ("AppState below the app", "server/launch.cpp", '#include "app/app_state.h"\n', "only src/app and the *_commands.cpp"),
    ("adaptor past AppState", "server/server_commands.cpp", '#include "app/app.h"\n', "an adaptor sees only"),
    ("area folders in a cycle", "settings/settings.cpp", '#include "server/server_process.h"\n', "cycle: server -> settings -> server"),
    ("the app sees the shell", "app/app.cpp", '#include "platform/shell/shell.h"\n', "app may not include shell"),
    ("a climbing include", "server/server_status.cpp", '#include "../settings/settings.h"\n',
     "includes ../settings/settings.h (name the file by its path under src/"),
    ("the window's private header outside its folder", "app/app_run.cpp", '#include "platform/shell/gtk_shell.h"\n',
     "(a private header of platform/shell)"),
    ("a folder-relative include", "server/server_status.cpp", '#include "./server_process.h"\n',
     "includes ./server_process.h (name the file by its path under src/"),
]


# Faults planted into a copy of the real src/: (name, file, line added at its top, expected fault).
PLANTED_REAL = [
    ("the naming rules read the model table", "imagegen/names/image_names.h",
     '#include "imagegen/models/image_models.h"', "rooms of imagegen include each other in a cycle"),
    ("the engine's slots hold the video job's slot", "imagegen/engine/engine_slots.h",
     '#include "imagegen/jobs/video_job_slot.h"', "rooms of imagegen include each other in a cycle"),
    ("a climbing include between rooms", "imagegen/jobs/image_job.cpp", '#include "../engine/engine_process.h"',
     "includes ../engine/engine_process.h (name the file by its path under src/"),
]


def run_real(check, src, plant=None):
    with tempfile.TemporaryDirectory() as root:
        tree = os.path.join(root, "src")
        shutil.copytree(src, tree, ignore=shutil.ignore_patterns("*.txt"))
        if plant:
            rel, line = plant
            path = os.path.join(tree, rel)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(line + "\n" + text)
        done = subprocess.run([sys.executable, check, tree], capture_output=True, text=True)
        return done.returncode, done.stdout


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run(check, files):
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        done = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    check = sys.argv[1]
    failures = 0
    code, out = run(check, GOOD)
    if code != 0:
        print("the good tree was refused:\n" + out)
        failures += 1
    for name, rel, text, expected in PLANTED:
        files = dict(GOOD)
        files[rel] = text
        code, out = run(check, files)
        if code != 1 or expected not in out:
            print("%s: exit %d, expected a fault with %r:\n%s" % (name, code, expected, out))
            failures += 1
    if len(sys.argv) > 2:
        src = sys.argv[2]
        code, out = run_real(check, src)
        if code != 0:
            print("the real tree was refused:\n" + out)
            failures += 1
        for name, rel, line, expected in PLANTED_REAL:
            code, out = run_real(check, src, (rel, line))
            if code != 1 or expected not in out:
                print("%s: exit %d, expected a fault with %r:\n%s" % (name, code, expected, out))
                failures += 1
    if failures:
        sys.exit(1)
    print("every planted fault was found; the good tree passed")


if __name__ == "__main__":
    main()
