#!/usr/bin/env python3
"""Checks that the folders of the source tree include each other in one direction only.

The floors are the table under "### Floors of the tree" in the README: each row gives a floor
number and the folders on it, named from the root of the tree. A file belongs to the deepest
folder of the table that holds it. It may include files of its own folder and of folders on
lower floors; an include of another folder on the same floor or on a higher one is refused.
The row whose floor is "any" names the files that may include every folder (tests,
benchmarks, fuzzers and test support).

Every file that compiles is read: each file with a source or header suffix, and each file of
the tree that a read file includes, whatever its suffix (a ".tcc" part, say). Every form an
include takes is read: quoted or angled, `#include` or `#include_next`, written from the root
or relative to the including file ("../sync/x.h"), or named by a macro that the file defines
as a quoted or angled name before it (an include through a macro the check cannot follow that
way is refused). An include is followed where the compiler finds it: a quoted one next to the
including file first, then from the root; an angled one from the root, and otherwise it is a
system header (<net/if.h> is not the folder net/). A quoted include that names no file is
taken as written, so that a mistyped name still counts.

In the 'any' row, a pattern ending in "/" names a folder from the root ("tests/" is the top
folder only, not core/x/tests/); "**/" before it matches at any depth ("**/testing/"). Other
patterns match file names from the right ("*_test.cpp" in any folder).

A file that no folder of the table holds is refused, and so is one in a subfolder that the
table does not place below a folder it splits (when `apps/desktop/commands` has a floor, so
must every other source folder of `apps/desktop`), so that a new folder gets its floor when
it is made.

Last, the check looks for include circles between folders among the files the floors bind,
whatever the table says: every pair of folders that include each other, and every longer
circle, is refused with one include of each step.

Usage: check_floors.py [--table README] [ROOT]
ROOT is the source tree to check (default: this script's repository); the table is read from
ROOT/README.md unless --table names another file. Prints one line per refused include
("file:line: ...") and exits 1 when there is any, 0 otherwise.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys

HEADING = "### Floors of the tree"
INCLUDE = re.compile(r'^\s*#\s*include(?:_next)?(?:\s*"([^"]+)"|\s*<([^>]+)>|\s+([A-Za-z_]\w*))')
DEFINE = re.compile(r'^\s*#\s*define\s+([A-Za-z_]\w*)\s+(?:"([^"]+)"|<([^>]+)>)\s*(?:$|//|/\*)')
ROW = re.compile(r"^\|\s*([^|]+?)\s*\|\s*([^|]+?)\s*\|\s*$")
NAME = re.compile(r"`([^`]+)`")
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tcc", ".tpp", ".txx", ".c", ".cc",
                   ".cpp", ".cxx"}
SKIPPED_FOLDERS = {".git", "build", "node_modules"}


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
            name = name.strip("/")
            if name in floors:
                raise TableError(f"{readme}:{number}: folder '{name}' is on two floors")
            floors[name] = int(key)
    if not floors:
        raise TableError(f"{readme}: the floors table is empty")
    return floors, free


def may_include_anything(relative, free):
    """Whether a file (path from the root) is one the 'any' row lets include every folder."""
    name = relative.name
    folders = relative.parts[:-1]
    for pattern in free:
        if pattern.endswith("/"):
            anywhere = pattern.startswith("**/")
            steps = tuple(part for part in pattern.removeprefix("**/").split("/") if part)
            starts = range(len(folders) - len(steps) + 1) if anywhere else [0]
            if any(folders[start:start + len(steps)] == steps for start in starts):
                return True
        elif relative.match(pattern) or name == pattern:
            return True
    return False


def placement(folder, floors):
    """The table folder that holds `folder` (a '/'-joined path from the root), or None when
    no folder of the table holds it or it lies in a subfolder the table leaves out of a folder
    it splits."""
    parts = folder.split("/") if folder else []
    for depth in range(len(parts), 0, -1):
        owner = "/".join(parts[:depth])
        if owner in floors:
            if depth < len(parts) and any(other.startswith(owner + "/") for other in floors):
                return None
            return owner
    return None


def source_files(root):
    """The tracked and untracked-but-not-ignored source files of a git checkout, or every
    source file below the root elsewhere; paths from the root."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, check=True).stdout
        top = subprocess.run(["git", "-C", str(root), "rev-parse", "--show-prefix"], capture_output=True,
                             check=True, text=True).stdout.strip()
        if top:
            raise subprocess.CalledProcessError(1, "git")  # ROOT is inside another checkout
        names = [pathlib.PurePosixPath(name) for name in listed.decode().split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        names = [pathlib.PurePosixPath(path.relative_to(root).as_posix()) for path in root.rglob("*")]
    return sorted(name for name in names
                  if name.suffix in SOURCE_SUFFIXES and not SKIPPED_FOLDERS.intersection(name.parts[:-1])
                  and (root / name).is_file())


def normalised(path):
    """A '/'-joined path with '.' and '..' steps taken out; None when it leaves the root."""
    parts = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not parts:
                return None
            parts.pop()
        else:
            parts.append(part)
    return "/".join(parts)


def resolve(root, including, written, quoted):
    """The file (path from the root) an include names, as the compiler finds it; None for a
    system header or one outside the tree."""
    here = str(including.parent) if str(including.parent) != "." else ""
    candidates = ([normalised(f"{here}/{written}")] if quoted else []) + [normalised(written)]
    for candidate in candidates:
        if candidate and (root / candidate).is_file():
            return candidate
    if not quoted:
        return None
    # A quoted include that names no file counts as written when it points into the tree's
    # folders ("core/vault/gone.h"); "sqlite3.h" and the like are left to the compiler.
    taken = candidates[0] if written.startswith(".") else normalised(written)
    if taken and "/" in taken and (root / taken.split("/")[0]).is_dir():
        return taken
    return None


def folder_of(path):
    parent = str(pathlib.PurePosixPath(path).parent)
    return "" if parent == "." else parent


def includes_of(root, relative):
    """(line number, line, target, refusal) for each include of a file: the target as resolve()
    gives it, or the reason the check cannot follow the include (target None then)."""
    text = (root / relative).read_text(encoding="utf-8", errors="replace")
    macros = {}
    for number, line in enumerate(text.splitlines(), 1):
        define = DEFINE.match(line)
        if define:
            macros[define.group(1)] = (define.group(2), define.group(3))
            continue
        match = INCLUDE.match(line)
        if not match:
            continue
        quoted_name, angled_name, macro = match.groups()
        if macro is not None:
            if macro not in macros:
                yield number, line, None, f"include through the macro {macro}, which the check cannot follow"
                continue
            quoted_name, angled_name = macros[macro]
        quoted = quoted_name is not None
        yield number, line, resolve(root, relative, quoted_name if quoted else angled_name, quoted), None


def check(root, floors, free):
    problems = []
    edges = {}  # (from folder, to folder) -> the first include that makes it
    queue = source_files(root)
    seen = set(queue)
    for relative in queue:  # grows by the included files of other suffixes
        bound = not may_include_anything(relative, free)
        folder = folder_of(str(relative))
        owner = placement(folder, floors) if bound else None
        if bound and owner is None:
            problems.append(f"{relative}:1: folder '{folder or '.'}' has no floor in the table")
            bound = False
        for number, line, target, refusal in includes_of(root, relative):
            if target is not None:
                part = pathlib.PurePosixPath(target)
                if (part not in seen and not SKIPPED_FOLDERS.intersection(part.parts[:-1])
                        and (root / part).is_file()):
                    seen.add(part)
                    queue.append(part)
            if not bound:
                continue
            if refusal is not None:
                problems.append(f"{relative}:{number}: {refusal}: {line.strip()}")
                continue
            if target is None:
                continue
            target_folder = folder_of(target)
            if target_folder != folder:
                edges.setdefault((folder, target_folder), f"{relative}:{number}: {line.strip()}")
            target_owner = placement(target_folder, floors)
            if target_owner == owner:
                continue
            if target_owner is None:
                problems.append(f"{relative}:{number}: includes folder '{target_folder or '.'}', "
                                f"which has no floor in the table")
            elif floors[target_owner] >= floors[owner]:
                way = "on the same floor" if floors[target_owner] == floors[owner] else "upward"
                problems.append(f"{relative}:{number}: {way} include: {owner} (floor {floors[owner]}) "
                                f"includes {target_owner} (floor {floors[target_owner]}): {line.strip()}")
    problems.extend(circles(edges))
    return problems


def circles(edges):
    """One problem per circle of folders that include each other (Tarjan's strongly connected
    components over the folder graph), naming one include of each step around it."""
    graph = {}
    for (source, target) in edges:
        graph.setdefault(source, []).append(target)
        graph.setdefault(target, [])
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(start):
        # Iterative, so that a deep graph cannot exhaust Python's recursion limit.
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            step = next(successors, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = counter[0]
                    counter[0] += 1
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(graph[step]))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    problems = []
    for component in found:
        members = set(component)
        steps = [edges[(a, b)] for a in component for b in sorted(graph[a]) if b in members]
        problems.append(f"include circle between the folders {', '.join(component)}:\n    " + "\n    ".join(steps))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=str(pathlib.Path(__file__).resolve().parent.parent))
    parser.add_argument("--table", help="the file holding the floors table (default: ROOT/README.md)")
    args = parser.parse_args(argv)
    root = pathlib.Path(args.root)
    if not root.is_dir():
        print(f"check_floors: {root} is not a folder", file=sys.stderr)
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
