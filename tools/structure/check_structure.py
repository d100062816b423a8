#!/usr/bin/env python3
"""The source tree's structure, checked: no circle between source units (a header and its .cc are
one unit), and each folder includes only from the layers below it, as the README draws them.

    check_structure.py [--graph] [--root DIR]     status 1 and the offending includes when either rule is broken
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Where a quoted include is looked for, after the including file's own folder.
INCLUDE_ROOTS = ["", "ipc/include", "sdk/include"]
# What each folder may include from, besides itself.
LAYERS = {
    "platform": set(),
    "ipc": {"platform"},
    "common": {"ipc", "platform"},
    "engine": {"common", "ipc", "platform"},
    "renderer": {"common", "ipc", "platform"},
    "browser": {"engine", "common", "ipc", "platform"},
    "sdk": {"ipc", "platform"},
    "tools": {"sdk", "ipc", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for layer in LAYERS:
        for folder, _, names in os.walk(os.path.join(ROOT, layer)):
            for name in names:
                if name.endswith((".h", ".cc")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def resolve(source, include):
    for base in [os.path.dirname(source)] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None  # a system header, or one made at build time


def unit(path):
    return os.path.splitext(path)[0]


def layer(path):
    return path.split("/", 1)[0]


def check():
    faults = []
    edges = {}
    for source in sorted(sources()):
        with open(os.path.join(ROOT, source), errors="replace") as f:
            text = f.read()
        for include in INCLUDE.findall(text):
            target = resolve(source, include)
            if target is None:
                continue
            if layer(target) != layer(source) and layer(target) not in LAYERS[layer(source)]:
                faults.append("%s includes %s: %s is not below %s" % (source, target, layer(target), layer(source)))
            if unit(target) != unit(source):
                edges.setdefault(unit(source), set()).add(unit(target))
    for circle in circles(edges):
        faults.append("units that include each other, through one another: " + ", ".join(circle))
    return faults, edges


def circles(edges):
    """The strongly connected parts of more than one unit (Tarjan), each as its units, sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            part = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                part.append(member)
                if member == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main():
    global ROOT
    if "--root" in sys.argv:
        ROOT = os.path.abspath(sys.argv[sys.argv.index("--root") + 1])
    faults, edges = check()
    if "--graph" in sys.argv:
        for source in sorted(edges):
            print("%s -> %s" % (source, " ".join(sorted(edges[source]))))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
