#!/usr/bin/env python3
"""Checks that the folders of core/ include each other in one direction only.

The floors are the table under "### Floors of the core" in the README: each row gives a floor
number and the core folders on it. A file of core/ may include files of its own folder and of
folders on lower floors; an include of another folder on the same floor or on a higher one is
refused. The row whose floor is "any" names the files that may include every folder (tests,
benchmarks, fuzzers and test support). A folder of core/ that the table does not place is
refused too, so that a new folder gets its floor when it is made.

Usage: check_floors.py [--table README] [ROOT]
ROOT is the source tree to check (default: this script's repository); the table is read from
ROOT/README.md unless --table names another file. Prints one line per refused include
("file:line: ...") and exits 1 when there is any, 0 otherwise.
"""

import argparse
import pathlib
import re
import sys

HEADING = "### Floors of the core"
INCLUDE = re.compile(r'^\s*#\s*include\s*"core/([^/"]+)/[^"]*"')
ROW = re.compile(r"^\|\s*([^|]+?)\s*\|\s*([^|]+?)\s*\|\s*$")
NAME = re.compile(r"`([^`]+)`")


class TableError(Exception):
    pass


def read_table(readme):
    """Returns ({folder: floor}, [patterns of files that may include anything])."""
    try:
        lines = pathlib.Path(readme).read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise TableError(f"{readme}: cannot read the floors table: {error.strerror}")
    try:
        start = lines.index(HEADING)
    except ValueError:
        raise TableError(f"{readme}: no '{HEADING}' section")
    floors, free = {}, []
    in_table = False
    for number, line in enumerate(lines[start + 1:], start + 2):
        if line.startswith("#"):
            break
        match = ROW.match(line)
        if not match:
            if in_table:
                break
            continue
        in_table = True
        key, cells = match.group(1), match.group(2)
        if set(key) <= set("-: ") or key == "floor":
            continue
        names = NAME.findall(cells)
        if not names:
            raise TableError(f"{readme}:{number}: a floor row names no folder")
        if key == "any":
            free.extend(names)
            continue
        if not key.isdigit():
            raise TableError(f"{readme}:{number}: floor '{key}' is not a number or 'any'")
        for name in names:
            if name in floors:
                raise TableError(f"{readme}:{number}: folder '{name}' is on two floors")
            floors[name] = int(key)
    if not floors:
        raise TableError(f"{readme}: the floors table is empty")
    return floors, free


def may_include_anything(relative, free):
    """Whether a file (path below core/) is one the 'any' row lets include every folder."""
    name = relative.name
    for pattern in free:
        if pattern.endswith("/"):
            if pattern.rstrip("/") in relative.parts[:-1]:
                return True
        elif relative.match(pattern) or name == pattern:
            return True
    return False


def check(root, floors, free):
    problems = []
    core = root / "core"
    for path in sorted(core.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        relative = path.relative_to(core)
        if len(relative.parts) < 2 or may_include_anything(relative, free):
            continue
        folder = relative.parts[0]
        shown = path.relative_to(root)
        if folder not in floors:
            problems.append(f"{shown}:1: folder '{folder}' has no floor in the table")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) == folder:
                continue
            target = match.group(1)
            if target not in floors:
                problems.append(f"{shown}:{number}: includes folder '{target}', which has no floor in the table")
            elif floors[target] >= floors[folder]:
                way = "on the same floor" if floors[target] == floors[folder] else "upward"
                problems.append(f"{shown}:{number}: {way} include: {folder} (floor {floors[folder]}) "
                                f"includes {target} (floor {floors[target]}): {line.strip()}")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=str(pathlib.Path(__file__).resolve().parent.parent))
    parser.add_argument("--table", help="the file holding the floors table (default: ROOT/README.md)")
    args = parser.parse_args(argv)
    root = pathlib.Path(args.root)
    if not (root / "core").is_dir():
        print(f"check_floors: {root} has no core/ folder", file=sys.stderr)
        return 2
    try:
        floors, free = read_table(args.table or root / "README.md")
    except TableError as error:
        print(f"check_floors: {error}", file=sys.stderr)
        return 2
    problems = check(root, floors, free)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_floors: {len(problems)} include(s) against the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
