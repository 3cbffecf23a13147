#!/usr/bin/env python3
"""Fails when the modules of the source tree include each other in a cycle.

A module is a library that a CMakeLists.txt below src/ declares
(corvane_module or add_library): its .cpp files belong to it, and so does each
header beside a .cpp of the same name, and a header in a directory whose .cpp
files all build one library; any other header is a module of its own. An include "a/b/c.hpp" names the module of src/a/b/c.hpp. The tests,
benchmarks and fuzz targets of a module (its tests/, bench/ and fuzz/
directories) may use modules above it and are left out.

    scripts/check-include-cycles.py [SRC_DIR]
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CALL = re.compile(r"\b(corvane_module|add_library|set|list)\s*\(([^)]*)\)", re.DOTALL)
KEYWORDS = {"SOURCES", "DEPS", "SANS_IO", "STATIC", "INTERFACE", "OBJECT", "APPEND", "PUBLIC", "PRIVATE"}
LEFT_OUT = {"tests", "bench", "fuzz"}
SOURCES = (".hpp", ".cpp", ".h", ".cc")


def library_of_sources(src):
    """Each .cpp below src (relative path) mapped to the library that builds it."""
    owner = {}
    for root, dirs, files in os.walk(src):
        dirs[:] = [d for d in dirs if d not in LEFT_OUT]
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        variables = {}
        for command, body in CALL.findall(text):
            words = body.split()
            if command in ("set", "list"):
                if command == "list" and words[:1] == ["APPEND"]:
                    variables.setdefault(words[1], []).extend(words[2:])
                elif command == "set" and words:
                    variables[words[0]] = words[1:]
                continue
            name, rest = words[0], words[1:]
            if command == "corvane_module":
                rest = rest[rest.index("SOURCES") + 1:] if "SOURCES" in rest else []
            sources = []
            for word in rest:
                if word in ("DEPS",):
                    break
                if word in KEYWORDS:
                    continue
                for item in variables.get(word[2:-1], []) if word.startswith("${") else [word]:
                    if item.endswith((".cpp", ".cc")):
                        sources.append(item)
            for item in sources:
                owner[os.path.normpath(os.path.relpath(os.path.join(root, item), src))] = name
    return owner


def module_of(path, owner):
    """The library of a file below src, or the header itself as a module."""
    if path in owner:
        return owner[path]
    stem, ext = os.path.splitext(path)
    for cpp in (stem + ".cpp", stem + ".cc"):
        if cpp in owner:
            return owner[cpp]
    if ext not in (".hpp", ".h"):
        return None
    here = {lib for cpp, lib in owner.items() if os.path.dirname(cpp) == os.path.dirname(path)}
    return here.pop() if len(here) == 1 else path


def edges(src, owner):
    graph = {}
    for root, dirs, files in os.walk(src):
        dirs[:] = [d for d in dirs if d not in LEFT_OUT]
        for name in files:
            if not name.endswith(SOURCES):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            source = module_of(rel, owner)
            if source is None:
                continue
            graph.setdefault(source, {})
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, included)):
                    continue
                target = module_of(os.path.normpath(included), owner)
                if target is not None and target != source:
                    graph[source].setdefault(target, f"{rel} includes {included}")
                    graph.setdefault(target, {})
    return graph


def find_cycle(graph):
    """One cycle as a list of modules (first repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    owner = library_of_sources(src)
    graph = edges(src, owner)
    cycle = find_cycle(graph)
    if cycle:
        print("include cycle between modules: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {graph[a][b]}")
        return 1
    print(f"no include cycle among {len(set(owner.values()))} libraries and {len(graph)} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
