#!/usr/bin/env python3
"""A target sees the headers of exactly the src/ folders whose modules it links.

    include_roots_test.py <build folder>

Takes the compile flags of a few targets from the build's compile_commands.json and compiles a small
planted file with each flag set: an include of a folder the target links must compile, an include of a
folder it does not link must fail for want of the header (cmake/Modules.cmake gives every module its
own folder's include root). Exits 1 when any case answers wrongly.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

# (a source file of the target, the target, the planted include, whether it must compile)
CASES = [
    ("src/util/text.cpp", "util_text", "util/text.h", True),
    ("src/util/text.cpp", "util_text", "util/version.h", True),  # generated into the util root
    ("src/util/text.cpp", "util_text", "platform/process.h", False),
    ("src/util/text.cpp", "util_text", "settings/settings.h", False),
    ("src/platform/process.cpp", "platform_process", "platform/paths.h", True),
    ("src/platform/process.cpp", "platform_process", "util/fd.h", True),
    ("src/platform/process.cpp", "platform_process", "platform/shell/rules.h", False),  # nested folder
    ("src/platform/process.cpp", "platform_process", "commands/dispatch.h", False),
    ("src/settings/settings.cpp", "settings", "commands/dispatch.h", True),
    ("src/settings/settings.cpp", "settings", "app/app_state.h", False),
    ("src/settings/settings.cpp", "settings", "imagegen/works/works_folder.h", False),
    ("src/settings/settings_commands.cpp", "settings_commands", "app/app_state.h", True),
    # The image area's rooms: a room sees the rooms it links, not those above it.
    ("src/imagegen/names/image_names.cpp", "imagegen_names", "imagegen/models/image_models.h", False),
    ("src/imagegen/engine/engine_slots.cpp", "imagegen_engine", "imagegen/models/image_models.h", True),
    ("src/imagegen/engine/engine_slots.cpp", "imagegen_engine", "imagegen/jobs/video_job_slot.h", False),
    ("src/imagegen/jobs/image_job.cpp", "imagegen_jobs", "imagegen/engine/engine_process.h", True),
    ("src/imagegen/works/works_folder.cpp", "imagegen_works", "imagegen/jobs/image_job.h", False),
    ("tests/util/text_test.cpp", "test_util_text", "util/text.h", True),
    ("tests/util/text_test.cpp", "test_util_text", "download/progress.h", False),
]


def compiles_source(entry, source):
    """Whether `entry` compiles `source`: the file itself, or a unity batch that includes it."""
    if entry["file"].endswith("/" + source):
        return True
    if "/Unity/unity_" not in entry["file"]:
        return False
    with open(entry["file"], encoding="utf-8") as f:
        return any(line.startswith("#include") and line.rstrip().endswith("/" + source + '"') for line in f)


def flags_of(entries, source, target):
    """The compile command of `source` in `target`, as an argument list without output or depfile."""
    for entry in entries:
        if ("/%s.dir/" % target) in entry.get("output", entry["command"]) and compiles_source(entry, source):
            args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            kept, skip = [], False
            for arg in args:
                if skip:
                    skip = False
                elif arg in ("-o", "-MF", "-MT", "-MQ"):
                    skip = True
                elif arg not in ("-c", "-MD", "-MMD") and arg != entry["file"]:
                    kept.append(arg)
            return kept, entry["directory"]
    return None, None


def check(entries, work, number, case_row):
    """None when the case answers as it must, else the fault."""
    source, target, header, compiles = case_row
    case = "%s in %s: #include \"%s\"" % (source, target, header)
    flags, directory = flags_of(entries, source, target)
    if flags is None:
        return case, case + ": no compile command in the build"
    planted = os.path.join(work, "planted%d.cpp" % number)
    with open(planted, "w", encoding="utf-8") as f:
        f.write('#include "%s"\n' % header)
    run = subprocess.run(flags + ["-fsyntax-only", planted], cwd=directory, capture_output=True, text=True)
    # GCC and clang word a missing header differently.
    missing = any(form % header in run.stderr for form in ("%s: No such file or directory", "'%s' file not found"))
    if compiles and run.returncode != 0:
        return case, case + ": does not compile:\n" + run.stderr[-2000:]
    if not compiles and not (run.returncode != 0 and missing):
        return case, case + ": the header was found (or another error):\n" + run.stderr[-2000:]
    return case + (" compiles" if compiles else " is not found"), None


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    with open(os.path.join(sys.argv[1], "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    faults = []
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = pool.map(lambda n: check(entries, work, n, CASES[n]), range(len(CASES)))
        for case, fault in results:
            if fault:
                faults.append(fault)
            else:
                print("ok   " + case)
    for fault in faults:
        print("FAIL " + fault)
    if faults:
        sys.exit(1)


if __name__ == "__main__":
    main()
