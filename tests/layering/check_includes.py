#!/usr/bin/env python3
"""Checks that every #include "..." in tools/telvmon, src, sim and include runs downwards.

The rooms and their levels are the table in rooms.txt. An include is refused when it names a file
of a room at the same level (a peer) or a higher one, or when it closes a cycle of includes.
Each refusal names the file and line. Usage: check_includes.py REPO_ROOT
"""
import pathlib
import re
import sys

SCANNED = ("tools/telvmon", "src", "sim", "include")
SUFFIXES = {".h", ".hpp", ".cpp", ".c"}
# Where a quoted include is looked for, after the including file's own folder: the include
# folders the build gives each tree.
SEARCH = {
    "tools/telvmon": ("tools/telvmon", "include", "src", "."),
    "src": ("src", "include"),
    "sim": (".", "src", "include"),
    "include": ("include",),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_rooms(table):
    rooms = []  # (path, level), longest path first so that the closest room wins
    for line in table.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        level, path = line.split()[:2]
        rooms.append((path, int(level)))
    return sorted(rooms, key=lambda room: -len(room[0]))


def room_of(rel, rooms):
    for path, level in rooms:
        if rel == path or rel.startswith(path + "/"):
            return path, level
    return None, None


def tree_of(rel):
    return next(tree for tree in SCANNED if rel == tree or rel.startswith(tree + "/"))


def resolve(root, rel, name):
    for base in (str(pathlib.PurePosixPath(rel).parent),) + SEARCH[tree_of(rel)]:
        candidate = (root / base / name).resolve()
        if candidate.is_file():
            return candidate.relative_to(root).as_posix()
    return None


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    rooms = read_rooms(pathlib.Path(__file__).with_name("rooms.txt"))
    faults = []
    graph = {}  # file -> [(included file, line number)]
    files = sorted(p for tree in SCANNED for p in (root / tree).rglob("*")
                   if p.suffix in SUFFIXES and p.is_file())
    for path in files:
        rel = path.relative_to(root).as_posix()
        room, level = room_of(rel, rooms)
        if room is None:
            faults.append(f"{rel}: in no room of rooms.txt")
            continue
        edges = graph.setdefault(rel, [])
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolve(root, rel, match.group(1))
            if target is None:
                faults.append(f"{rel}:{number}: \"{match.group(1)}\" is no file of the tree")
                continue
            edges.append((target, number))
            target_room, target_level = room_of(target, rooms)
            if target_room is None:
                faults.append(f"{rel}:{number}: {target} is in no room of rooms.txt")
            elif target_room != room and target_level >= level:
                kind = "a peer" if target_level == level else "a higher room"
                faults.append(f"{rel}:{number}: includes {target}: {room} (level {level}) "
                              f"reaches {kind}, {target_room} (level {target_level})")
    faults += cycles(graph)
    for fault in faults:
        print(fault)
    print(f"{len(files)} files, {sum(len(e) for e in graph.values())} includes, "
          f"{len(faults)} faults")
    return 1 if faults else 0


def cycles(graph):
    """Each include that closes a cycle, found by a depth-first walk."""
    faults = []
    state = {}  # 1: on the current path, 2: done
    stack = []

    def walk(node):
        state[node] = 1
        stack.append(node)
        for target, number in graph.get(node, ()):
            if state.get(target) == 1:
                loop = stack[stack.index(target):] + [target]
                faults.append(f"{node}:{number}: closes a cycle: {' -> '.join(loop)}")
            elif target not in state:
                walk(target)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            walk(node)
    return faults


if __name__ == "__main__":
    sys.exit(main())
