#!/usr/bin/env python3
"""Records the test host's answers to every attached command on a fixed home, or compares them.

    same_replies.py record  <testhost> <answers.jsonl>
    same_replies.py compare <testhost> <answers.jsonl>

The host runs in a mount namespace of its own with fixed memory figures over /proc/meminfo (so it
must run as root), with HOME and the XDG folders under one fixed folder (recreated for every run, so paths
in the answers are the same from run to run) holding two small GGUF files. Every request below is sent
alone and its answer awaited before the next, so the order of the output is fixed. Numbers that follow the
live machine (CPU load, free disk bytes) are replaced by their JSON type before they are stored.
`compare` exits 1 and prints the first differing lines when the answers are not byte-identical.
"""
import json
import os
import shutil
import subprocess
import sys

ROOT = "/tmp/quillark-same-replies"
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(SOURCE, "fuzz", "corpus", "gguf")
MODELS = os.path.join(ROOT, "models")

# Keys whose values follow the machine's live state.
LIVE_KEYS = {"available_bytes", "cpu"}

# The host sees this memory instead of the machine's, so fit plans do not follow the live load.
MEMINFO = """MemTotal:       32000000 kB
MemFree:         8000000 kB
MemAvailable:   20000000 kB
SwapTotal:             0 kB
SwapFree:              0 kB
"""

MODEL = os.path.join(MODELS, "every-type.gguf")
PROJECTOR = os.path.join(MODELS, "projector.gguf")

REQUESTS = [
    ("is_portable", {}),
    ("get_autostart", {}),
    ("get_settings", {}),
    ("set_hf_mirror", {"mode": "off"}),
    ("set_hf_mirror", {"mode": "off"}),
    ("set_hf_mirror", {"mode": 3}),
    ("set_engine_cn", {"mode": "ALL"}),
    ("set_engine_cn", {}),
    ("save_settings", {"settings": {"port": 9000}}),
    ("save_settings", {"settings": "x"}),
    ("get_settings", {}),
    ("set_custom_args", {"path": MODEL, "args": " --threads 4 --port 1 -m x "}),
    ("set_custom_args", {"path": MODEL, "args": ""}),
    ("set_custom_args", {"path": MODEL}),
    ("engine_status", {}),
    ("cancel_download", {"id": "nothing"}),
    ("get_hardware", {"refresh": False}),
    ("get_hardware", {"refresh": "no"}),
    ("plan_model", {"path": MODEL}),
    ("plan_model", {"path": MODEL, "ctx": 4096}),
    ("plan_model", {"path": os.path.join(MODELS, "missing.gguf")}),
    ("plan_model", {"path": MODEL, "ctx": -1}),
    ("get_catalog", {}),
    ("list_local", {}),
    ("import_path", {"path": MODEL}),
    ("import_path", {"path": PROJECTOR}),
    ("import_path", {"path": os.path.join(MODELS, "missing.gguf")}),
    ("list_local", {}),
    ("get_overview", {"refresh": False}),
    ("remove_local", {"path": MODEL, "deleteFiles": False}),
    ("remove_local", {"path": MODEL}),
    ("get_settings", {}),
    ("sys_monitor", {}),
    ("set_window_theme", {"theme": "dark"}),
    ("pick_folder", {}),
    ("pick_gguf", {}),
    ("pick_mmproj_file", {"path": MODEL}),
    ("save_text_file", {"fileName": "a.txt", "content": "x"}),
    ("save_image_file", {"fileName": "a.png", "dataUrl": "data:image/png;base64,"}),
    ("open_url", {}),
    ("open_path", {}),
    ("set_autostart", {"on": "true"}),
    ("set_autostart", {"on": True}),
    ("get_autostart", {}),
    ("set_autostart", {"on": False}),
    ("get_settings", {}),
    ("no_such_command", {}),
]


def fresh_root():
    shutil.rmtree(ROOT, ignore_errors=True)
    for name in ("home", "data", "config", "cache", "models"):
        os.makedirs(os.path.join(ROOT, name))
    for name in ("every-type.gguf", "projector.gguf"):
        shutil.copy(os.path.join(FIXTURES, name), os.path.join(MODELS, name))
    # A fixed models folder, so the first start chooses nothing by the machine's disks.
    settings_dir = os.path.join(ROOT, "data", "Quillark")
    os.makedirs(settings_dir)
    with open(os.path.join(settings_dir, "settings.json"), "w") as f:
        json.dump({"models_dir": MODELS}, f)
    with open(os.path.join(ROOT, "meminfo"), "w") as f:
        f.write(MEMINFO)


def mask(value, key=None):
    if key in LIVE_KEYS and isinstance(value, (int, float)):
        return "<number>"
    if isinstance(value, dict):
        return {k: mask(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [mask(v) for v in value]
    return value


def run(testhost):
    fresh_root()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QUILLARK_"))}
    env.update(HOME=os.path.join(ROOT, "home"), XDG_DATA_HOME=os.path.join(ROOT, "data"),
               XDG_CONFIG_HOME=os.path.join(ROOT, "config"), XDG_CACHE_HOME=os.path.join(ROOT, "cache"))
    env.pop("DISPLAY", None)
    # A private mount namespace (needs root) puts the fixed memory figures over /proc/meminfo.
    command = ["unshare", "--mount", "sh", "-c", 'mount --bind "$1" /proc/meminfo && exec "$2"', "sh",
               os.path.join(ROOT, "meminfo"), testhost]
    host = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    out = []
    for index, (cmd, args) in enumerate(REQUESTS):
        host.stdin.write(json.dumps({"id": index, "cmd": cmd, "args": args}) + "\n")
        host.stdin.flush()
        while True:
            line = host.stdout.readline()
            if not line:
                raise SystemExit("the host ended early at request %d (%s)" % (index, cmd))
            answer = json.loads(line)
            out.append(json.dumps({"cmd": cmd, "args": args, "answer": mask(answer)}, ensure_ascii=False,
                                  sort_keys=False))
            if answer.get("id") == index:
                break
    host.stdin.close()
    host.wait(timeout=60)
    out.append(json.dumps({"exit": host.returncode}))
    return [line + "\n" for line in out]


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("record", "compare"):
        raise SystemExit(__doc__)
    mode, testhost, path = sys.argv[1:]
    lines = run(testhost)
    if mode == "record":
        with open(path, "w") as f:
            f.writelines(lines)
        print("recorded %d lines in %s" % (len(lines), path))
        return
    with open(path) as f:
        before = f.readlines()
    if before == lines:
        print("same replies: %d lines identical" % len(lines))
        return
    for number, (a, b) in enumerate(zip(before, lines), 1):
        if a != b:
            print("line %d differs\n  before: %s  after:  %s" % (number, a, b))
            break
    else:
        print("different number of lines: %d before, %d after" % (len(before), len(lines)))
    sys.exit(1)


if __name__ == "__main__":
    main()
