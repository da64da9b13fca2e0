#!/usr/bin/env bash
# Fails when a component includes a header of a component its line in cmake/components.txt does not
# allow, when a folder under src/ is missing from that table, or when a header includes generated
# protobuf code (the daemon's messages reach other components as plain records).
# Usage: scripts/check-layering.sh [SOURCE_ROOT]   (default: the repository holding this script)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'PY'
import os, re, sys

root = sys.argv[1]
table = os.path.join(root, "cmake", "components.txt")
order, allowed = [], {}
for n, raw in enumerate(open(table, encoding="utf-8"), 1):
    line = raw.split("#", 1)[0].strip()
    if not line:
        continue
    name, sep, deps = line.partition(":")
    name = name.strip()
    if not sep or not re.fullmatch(r"[a-z][a-z0-9_]*", name) or name in allowed:
        sys.exit(f"{table}:{n}: bad line: {raw.rstrip()}")
    deps = deps.split()
    if deps == ["*"]:
        allowed[name] = set(order)
    else:
        for d in deps:
            if d not in order:
                sys.exit(f"{table}:{n}: {name} may not use {d}: it is not listed above {name}")
        allowed[name] = set(deps)
    order.append(name)

include = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
src = os.path.join(root, "src")
faults = []
for comp in sorted(os.listdir(src)):
    folder = os.path.join(src, comp)
    if not os.path.isdir(folder):
        continue
    if comp not in allowed:
        faults.append(f"src/{comp}: not in cmake/components.txt")
        continue
    for dirpath, _, files in os.walk(folder):
        for f in sorted(files):
            if not re.search(r"\.(h|hpp|hh|c|cc|cpp|ipp|inl|in)$", f):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, root)
            public = f.endswith((".h", ".hpp", ".hh"))
            for n, text in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                m = include.match(text)
                if not m:
                    continue
                target = m.group(1)
                head = target.split("/", 1)[0]
                if "/" in target and head in allowed and head != comp and head not in allowed[comp]:
                    why = "comes after it in the table" if order.index(head) > order.index(comp) else "is not on its line"
                    faults.append(f"{rel}:{n}: {comp} includes {target}, but {head} {why}")
                if public and comp != "transferd_api" and target.endswith(".pb.h"):
                    faults.append(f"{rel}:{n}: generated protobuf code is included by sources only, not by headers")
for f in faults:
    print(f)
if faults:
    print(f"layering: {len(faults)} fault(s)")
    sys.exit(1)
PY
