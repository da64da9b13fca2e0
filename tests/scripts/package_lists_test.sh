#!/usr/bin/env bash
# Every program that the scripts, the build, the program, the tests and the benchmarks run comes from
# a Debian package that the command running them installs (the lists of scripts/packages.sh, with
# what those packages depend on) or from Debian's base system (priority "required"). It reads the
# programs they run from the sources (shell command words, argument lists and program paths in C++
# and Python, find_program and COMMAND in CMake) and asks dpkg which package each comes from, so it
# runs where the lists are installed (after scripts/test.sh). Then it checks itself: with a package
# taken off a list, the program that package brings is reported.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
python=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/check.py" <<'PY'
import os, re, subprocess, sys
from pathlib import Path

root, packages_sh = Path(sys.argv[1]), sys.argv[2]

# The lists, as the scripts see them.
lists = {}
out = subprocess.run(["bash", "-c", 'source "$1"; for l in BUILD_PACKAGES RUN_PACKAGES TEST_PACKAGES '
                      'PACKAGE_TEST_PACKAGES CHECK_PACKAGES; do declare -n a=$l; echo "$l ${a[*]}"; done',
                      "lists", packages_sh], capture_output=True, text=True, check=True).stdout
for line in out.splitlines():
    name, *pkgs = line.split()
    lists[name] = pkgs

# Which lists are installed where each file's programs run.
BUILD, RUN, TEST, PKG, CHECK = "BUILD_PACKAGES", "RUN_PACKAGES", "TEST_PACKAGES", "PACKAGE_TEST_PACKAGES", "CHECK_PACKAGES"
def scope(rel):
    name = rel.name
    if rel.parts[0] == "scripts":
        if name in ("setup.sh", "run.sh", "package.sh", "install-desktop-entry.sh"): return {BUILD, RUN}
        if name in ("test.sh", "test-sanitized.sh"): return {BUILD, RUN, TEST}
        if name == "test-package.sh": return {BUILD, RUN, PKG}
        if name.startswith("check-"): return {CHECK}
        if name == "packages.sh": return set()
        return None  # run by hand (gen-mime-table.py)
    if rel.parts[0] == ".ci": return set()
    if name == "CMakeLists.txt" or name.endswith(".cmake"): return {BUILD}
    if rel.parts[0] in ("src", "tools"): return {BUILD, RUN}
    if rel.parts[0] in ("tests", "bench"): return {BUILD, RUN, TEST}
    return None

# What a command runs beside itself: CPack's Debian generator reads each program's type with file and
# its libraries' packages with dpkg-shlibdeps.
IMPLIED = {"cpack": ["file", "dpkg-shlibdeps"]}
# The project's own programs.
OWN = {"orvane-desktop", "orvane-desktop-test", "transferd", "orvanedragdrop", "dirq"}
SYSTEM_DIRS = ("/usr/bin", "/usr/sbin", "/bin", "/sbin")
BUILTINS = set(subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True, text=True).stdout.split())
WRAPPERS = {"exec", "env", "nice", "nohup", "timeout", "taskset", "setsid", "xargs", "stdbuf", "command", "time"}

def on_machine(word):
    if word.startswith("/"):
        return word if os.access(word, os.X_OK) else None
    for d in SYSTEM_DIRS:
        if os.access(f"{d}/{word}", os.X_OK): return f"{d}/{word}"
    return None

found = {}  # program -> {file: line}
def add(prog, rel, line, optional=False):
    prog = prog.strip()
    if not prog or optional: return
    name = prog.rsplit("/", 1)[-1]
    if prog.startswith("/") and not prog.startswith(SYSTEM_DIRS): return
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*", name) or name in OWN: return
    found.setdefault(prog if prog.startswith("/") else name, {}).setdefault(str(rel), line)
    for extra in IMPLIED.get(name, []): add(extra, rel, line)

def shell_words(text):
    """Command words of shell text: the first word of each simple command."""
    words, guarded = [], set(re.findall(r"command -v ([A-Za-z0-9._+-]+)", text))
    functions = set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)", text, re.M))
    heredoc, array = None, False
    for n, raw in enumerate(text.splitlines(), 1):
        if array:  # the words of an array literal are data
            array = raw.strip() != ")"
            continue
        if re.fullmatch(r"\s*[A-Za-z_][A-Za-z0-9_]*=\(\s*", raw):
            array = True
            continue
        if heredoc:
            if raw.strip() == heredoc[0]:
                heredoc = None
            elif heredoc[1]:
                words += [(w, n) for w in python_words(raw)]
            else:
                words += [(w, n) for w in line_words(raw, functions)]
            continue
        m = re.search(r"<<-?\s*['\"]?([A-Za-z_]+)['\"]?", raw)
        if m: heredoc = (m.group(1), "python" in raw or ".py" in raw or m.group(1) == "PY")
        words += [(w, n) for w in line_words(raw, functions)]
    return [(w, n, w in guarded) for w, n in words]

def line_words(raw, functions):
    line = re.sub(r"(^|\s)#.*$", "", raw)
    line = re.sub(r"'[^']*'", "''", line)            # single-quoted text runs nothing
    line = re.sub(r"\[\[.*?\]\]|\[ .*? \]", " true ", line)
    out = []
    for seg in re.split(r"\|\||&&|[|;&`]|\$\(|\(|\)|\{|\}|\bthen\b|\bdo\b|\belse\b", line):
        toks = seg.split()
        while toks:
            t = toks[0]
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=.*", t) or t in ("!", "if", "elif", "while", "until", "sudo"):
                toks.pop(0); continue
            if t in WRAPPERS:
                toks.pop(0)
                if t == "command" and toks and toks[0] == "-v": toks = []
                while toks and (toks[0].startswith("-") or re.fullmatch(r"[0-9.,]+[smhd]?|[A-Za-z_][A-Za-z0-9_]*=.*", toks[0])):
                    toks.pop(0)
                continue
            break
        if not toks: continue
        t = toks[0].strip('"')
        if t in ("for", "case", "in", "esac", "fi", "done", "return", "local", "export", "declare"): continue
        if t.endswith(")") or t.startswith(("$", "-", ".", "<", ">", "*")) or t in BUILTINS or t in functions: continue
        if "/" in t and not t.startswith(SYSTEM_DIRS): continue
        out.append(t)
    return out

def python_words(text):
    return [m.group(1) for m in re.finditer(
        r"(?:(?:run|Popen|call|check_call|check_output|spawn)\(\s*|argv\s*=\s*|which\(\s*)\[?\s*[\"']([^\"' ]+)[\"']", text)]

CPP_PATTERNS = [
    r"\"((?:/usr)?/s?bin/[A-Za-z0-9._+-]+)\"",                                  # a program's path
    r"(?:(?<!R\")\(|=|return|\b(?:argv|args|cmd|command))\s*\{\s*\"([A-Za-z0-9._+-]+)\"",  # an argument list
    r"\bfind_program\(\s*\"([A-Za-z0-9._+-]+)\"",
    r"\b(?:popen|system)\(\s*\"([A-Za-z0-9._+-]+)[ \"]",
    r"\"exec ([A-Za-z0-9._+-]+) ",
]

def scan(rel):
    text = (root / rel).read_text(errors="replace")
    if rel.suffix in (".cpp", ".hpp", ".h", ".cc"):
        for pat in CPP_PATTERNS:
            for m in re.finditer(pat, text):
                add(m.group(1), rel, text.count("\n", 0, m.start()) + 1)
    elif rel.suffix == ".py":
        for n, line in enumerate(text.splitlines(), 1):
            for w in python_words(line): add(w, rel, n)
    elif rel.name == "CMakeLists.txt" or rel.suffix == ".cmake":
        for m in re.finditer(r"find_program\(\s*\w+\s+(?:NAMES\s+)?([A-Za-z0-9._+-]+)([^)]*)\)", text):
            add(m.group(1), rel, text.count("\n", 0, m.start()) + 1, optional="REQUIRED" not in m.group(2))
        for m in re.finditer(r"\bCOMMAND\s+([A-Za-z][A-Za-z0-9._+-]*)\b", text):
            add(m.group(1), rel, text.count("\n", 0, m.start()) + 1)
    else:
        for w, n, guarded in shell_words(text): add(w, rel, n, optional=guarded)

files = subprocess.run(["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard",
                        "scripts", ".ci", "src", "tools", "tests", "bench", "packaging", "CMakeLists.txt", "cmake"],
                       capture_output=True, text=True, check=True).stdout.split()
scopes = {}
for f in files:
    rel = Path(f)
    if not (root / rel).is_file(): continue
    if rel.suffix not in (".sh", ".py", ".cpp", ".hpp", ".h", ".cc", ".cmake", "") and rel.name != "CMakeLists.txt": continue
    if rel.suffix == "" and not (rel.parts[0] == ".ci" or (root / rel).read_text(errors="replace").startswith("#!")): continue
    s = scope(rel)
    if s is None: continue
    scopes[str(rel)] = s
    scan(rel)

# Installed packages: dependencies, what they provide, the base system.
fmt = "${Package}\\t${db:Status-Status}\\t${Priority}\\t${Essential}\\t${Provides}\\t${Pre-Depends}, ${Depends}\\n"
rows = subprocess.run(["dpkg-query", "-W", "-f", fmt], capture_output=True, text=True, check=True).stdout
deps, providers, base = {}, {}, set()
for row in rows.splitlines():
    pkg, status, prio, essential, provides, depends = (row.split("\t") + [""] * 6)[:6]
    if status != "installed": continue
    deps[pkg] = depends
    if prio == "required" or essential == "yes": base.add(pkg)
    for p in provides.split(","):
        if p.strip(): providers.setdefault(p.split()[0].split(":")[0], []).append(pkg)

def first_installed(alternatives):
    for alt in alternatives.split("|"):
        name = alt.split()[0].split(":")[0] if alt.split() else ""
        if name in deps: return name
        if providers.get(name): return providers[name][0]
    return None

def closure(pkgs):
    seen, todo = set(), list(pkgs)
    while todo:
        p = todo.pop()
        if p in seen or p not in deps: continue
        seen.add(p)
        for clause in deps[p].split(","):
            if clause.strip():
                q = first_installed(clause)
                if q: todo.append(q)
    return seen
base = closure(base)
closures = {name: closure(pkgs) for name, pkgs in lists.items()}

problems = []
# A program that is not on the machine cannot be judged, and words that name no program are many:
# so every list must be here in full (scripts/test.sh installs them all), or a list that lacks a
# program would pass unnoticed wherever that program happens to be missing too.
for name, pkgs in lists.items():
    absent = [p for p in pkgs if p not in deps]
    if absent:
        problems.append(f"{name} is not installed in full here ({', '.join(absent)}): the programs of the "
                        "command that installs it cannot be judged (scripts/test.sh installs every list)")

def candidates(path):
    out = [path, os.path.realpath(path)]
    for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/")):
        if path.startswith(a): out.append(b + path[len(a):])
        if path.startswith(b): out.append(a + path[len(b):])
    return out

# One dpkg question for every path (and the other names of each: merged /usr, links).
paths = {prog: on_machine(prog) for prog in found}
asked = sorted({c for p in paths.values() if p for c in candidates(p)})
owner = {}
answer = subprocess.run(["dpkg-query", "-S"] + asked, capture_output=True, text=True).stdout if asked else ""
for line in answer.splitlines():
    if line.startswith("diversion") or ": " not in line: continue
    pkgs, path = line.split(": ", 1)
    owner.setdefault(path, pkgs.split(",")[0].strip())
def package_of(path):
    return next((owner[c] for c in candidates(path) if c in owner), None)

verbose = os.environ.get("VERBOSE")
for prog, where in sorted(found.items()):
    # A word that names no program here is no program (a program a list lacks, missing here too,
    # fails the script or test that runs it).
    path = paths[prog]
    if path is None: continue
    pkg = package_of(path)
    if verbose: print(f"{prog}: {pkg} ({', '.join(sorted(where))})", file=sys.stderr)
    if pkg is None:
        problems.append(f"{prog}: {path} is in no Debian package (run by {', '.join(sorted(where))})")
        continue
    if pkg in base: continue
    for f, line in sorted(where.items()):
        if not any(pkg in closures[l] for l in scopes[f]):
            need = " or ".join(sorted(scopes[f])) or "the base system (it runs before any list is installed)"
            problems.append(f"{f}:{line} runs {prog} (package {pkg}), which {need} does not bring")
for p in problems: print(p)
print(f"package-lists: {sum(1 for p in paths.values() if p)} programs, {len(problems)} problem(s)", file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# The tree as it is.
"$python" "$work/check.py" "$root" "$root/scripts/packages.sh"

# The check itself: a package taken off its list is reported with the program it brings.
plant() {  # <list> <package> <expected text>
  sed -E "/^$1=\(/,/^\)/ { /^[[:space:]]*#/! s/(^|[[:space:]])$2([[:space:]]|\$)/\1\2/ }" "$root/scripts/packages.sh" >"$work/packages.sh"
  ! cmp -s "$work/packages.sh" "$root/scripts/packages.sh" || { echo "no $2 in $1"; exit 1; }
  if out="$("$python" "$work/check.py" "$root" "$work/packages.sh" 2>&1)"; then
    echo "not caught: $2 taken off $1"; exit 1
  fi
  grep -qF "$3" <<<"$out" || { echo "wrong report for $2 taken off $1: $out"; exit 1; }
}
plant TEST_PACKAGES curl "runs curl (package curl), which"
plant BUILD_PACKAGES file "scripts/package.sh"
plant TEST_PACKAGES xdotool "runs /usr/bin/xdotool (package xdotool)"
plant PACKAGE_TEST_PACKAGES lintian "scripts/test-package.sh"
# A list that is not here in full is reported, not judged by what happens to be installed.
sed -E 's/^PACKAGE_TEST_PACKAGES=\(/&\n  orvane-no-such-package/' "$root/scripts/packages.sh" >"$work/packages.sh"
if out="$("$python" "$work/check.py" "$root" "$work/packages.sh" 2>&1)"; then
  echo "not caught: a list that is not installed in full"; exit 1
fi
grep -qF "PACKAGE_TEST_PACKAGES is not installed in full here (orvane-no-such-package)" <<<"$out" ||
  { echo "wrong report for a list not installed in full: $out"; exit 1; }
echo "package-lists: each package taken off its list is reported, and a list not installed in full"
