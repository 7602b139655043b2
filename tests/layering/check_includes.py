#!/usr/bin/env python3
"""Checks the layering of src/ over its #include lines.

    check_includes.py <src folder>          exit 0 when the tree keeps the rule, else 1 with the faults

Layers, lowest first; a file may include its own layer and the layers below it, never above:

    util  <-  platform  <-  commands  <-  areas  <-  app  <-  shell

  util      src/util
  platform  src/platform (but src/platform/shell)
  commands  src/commands
  areas     every other folder of src/ (catalog, download, hardware, settings, ...)
  app       src/app (start-up, AppState, the system commands)
  shell     src/platform/shell, src/app/app_run.*, src/main.cpp (the window and the executable)

Further rules:
  - An include names its file by its path under src/ ("settings/settings.h"); a path that climbs
    ("../settings/settings.h") or starts at the including file's folder ("./x.h") is refused, since
    it would compile past the per-folder include roots whenever the header compiles alone.
  - A private header (platform/shell/gtk_shell.h, the window's class) is included only by the files of
    its own folder.
  - AppState (app/app.h's neighbour app/app_state.h) is included only by src/app and by the command
    adaptors, the files named *_commands.cpp in an area folder; an adaptor may include the app
    headers app_state.h and build_settings.h and nothing else of src/app.
  - The area folders include each other without a cycle (the folder graph is printed, lowest first);
    an adaptor's includes do not count, as it stands at the application's level.
  - An area folder with rooms (imagegen/jobs, imagegen/engine, ...) keeps them without a cycle too:
    the rooms of one area include each other in one direction only (each area's room graph is
    printed). The area's own root is a room as well.
Only quoted includes naming a file under src/ count; system and library headers are not checked.
"""
import os
import re
import sys

LAYERS = ["util", "platform", "commands", "areas", "app", "shell"]
ADAPTOR_APP_HEADERS = {"app/app_state.h", "app/build_settings.h"}
PRIVATE_HEADERS = {"platform/shell/gtk_shell.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    return rel.split("/")[0] if "/" in rel else ""


def layer_of(rel):
    if rel.startswith("platform/shell/") or rel.startswith("app/app_run.") or rel == "main.cpp":
        return "shell"
    top = folder_of(rel)
    if top in ("util", "platform", "commands", "app"):
        return top
    if top == "":
        return "shell"
    return "areas"


def room_of(rel):
    """The room of a file of an area: its folder under src/ ("imagegen/jobs", or "imagegen" at the root)."""
    return rel.rsplit("/", 1)[0] if "/" in rel else ""


def is_adaptor(rel):
    return layer_of(rel) == "areas" and os.path.basename(rel).endswith("_commands.cpp")


def sources(src):
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src).replace(os.sep, "/"), path


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def order(graph, nodes):
    done, out = set(), []

    def visit(node):
        if node in done:
            return
        done.add(node)
        for nxt in sorted(graph.get(node, ())):
            visit(nxt)
        out.append(node)

    for node in sorted(nodes):
        visit(node)
    return out


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    src = sys.argv[1]
    faults = []
    areas = set()
    graph = {}
    rooms = {}  # area -> {room: rooms it includes}
    for rel, path in sources(src):
        layer = layer_of(rel)
        if layer == "areas":
            areas.add(folder_of(rel))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for number, target in ((text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)):
            parts = target.split("/")
            if ".." in parts or parts[0] == ".":
                faults.append("%s:%d: includes %s (name the file by its path under src/, not relative to %s)"
                              % (rel, number, target, os.path.dirname(rel) or "src"))
                continue
            if not os.path.isfile(os.path.join(src, target)):
                continue  # not a header of ours
            where = "%s:%d: includes %s" % (rel, number, target)
            if target in PRIVATE_HEADERS and os.path.dirname(rel) != os.path.dirname(target):
                faults.append(where + " (a private header of %s)" % os.path.dirname(target))
                continue
            to_layer = layer_of(target)
            if target.startswith("app/") and layer in ("areas",):
                if not is_adaptor(rel):
                    faults.append(where + " (only src/app and the *_commands.cpp adaptors see the application)")
                elif target not in ADAPTOR_APP_HEADERS:
                    faults.append(where + " (an adaptor sees only app_state.h and build_settings.h of src/app)")
                continue
            if LAYERS.index(to_layer) > LAYERS.index(layer):
                faults.append(where + " (%s may not include %s)" % (layer, to_layer))
                continue
            # An adaptor stands at the application's level: its includes do not tie its folder.
            if layer == "areas" and not is_adaptor(rel) and to_layer == "areas" and folder_of(rel) != folder_of(target):
                graph.setdefault(folder_of(rel), set()).add(folder_of(target))
            if (layer == "areas" and not is_adaptor(rel) and folder_of(rel) == folder_of(target)
                    and room_of(rel) != room_of(target)):
                rooms.setdefault(folder_of(rel), {}).setdefault(room_of(rel), set()).add(room_of(target))
    cycle = find_cycle(graph)
    if cycle:
        faults.append("area folders include each other in a cycle: " + " -> ".join(cycle))
    else:
        print("area folders, each after the folders it includes:")
        for folder in order(graph, areas):
            uses = ", ".join(sorted(graph.get(folder, ()))) or "-"
            print("  %-10s uses %s" % (folder, uses))
    for area in sorted(rooms):
        room_graph = rooms[area]
        cycle = find_cycle(room_graph)
        if cycle:
            faults.append("rooms of %s include each other in a cycle: %s" % (area, " -> ".join(cycle)))
            continue
        print("rooms of %s, each after the rooms it includes:" % area)
        nodes = set(room_graph) | {r for uses in room_graph.values() for r in uses}
        for room in order(room_graph, nodes):
            print("  %-16s uses %s" % (room, ", ".join(sorted(room_graph.get(room, ()))) or "-"))
    for fault in faults:
        print(fault)
    if faults:
        print("%d layering fault(s)" % len(faults))
        sys.exit(1)
    print("layering kept")


if __name__ == "__main__":
    main()
