#!/usr/bin/env bash
# Fails when a co_await expression builds a lambda or a brace-initialised temporary in place:
# g++ 12 destroys such temporaries twice. Name the object first (see src/core/executor.hpp).
# Usage: scripts/check-coawait.sh [FILE|DIR ...]   (default: src tools tests bench)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then set -- src tools tests bench; fi
exec python3 - "$@" <<'PY'
import os, re, sys

def strip(text):
    """Blanks comments, string and character literals, keeping line breaks and offsets."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i)); i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j])); i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c); i += 1; continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i+2:j])[2:]); i = j
        elif c in '"\'':
            if c == "'" and i > 0 and text[i-1].isalnum():  # digit separator 1'000
                out.append(c); i += 1; continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else text[i:j]); i = j
        else:
            out.append(c); i += 1
    return ''.join(out)

IDENT = re.compile(r'[A-Za-z_][A-Za-z_0-9]*$')

def skip_body(text, i):
    """After a lambda's introducer: the offset of the closing brace of its body, or None."""
    depth, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in '([':
            depth += 1
        elif c in ')]':
            depth -= 1
        elif c == ';' and depth == 0:
            return None
        elif c == '{' and depth == 0:
            level = 0
            while i < n:
                if text[i] == '{':
                    level += 1
                elif text[i] == '}':
                    level -= 1
                    if level == 0:
                        return i
                i += 1
            return None
        i += 1
    return None

def check(text):
    """Yields (offset, message) for each offending construct inside a co_await expression."""
    for m in re.finditer(r'\bco_await\b', text):
        i, depth, n = m.end(), 0, len(text)
        while i < n:
            c = text[i]
            if c == ';' and depth == 0:
                break
            if c in '([':
                if c == '[':
                    before = text[m.end():i].rstrip()
                    prev = before[-1:] if before else ''
                    if not (prev.isalnum() or prev in '_)]'):
                        close = text.find(']', i)
                        after = text[close + 1:close + 40].lstrip() if close > 0 else ''
                        if re.match(r'(\(|\{|mutable\b|->|<|constexpr\b|noexcept\b)', after):
                            yield i, 'lambda built inside a co_await expression'
                            body = skip_body(text, close + 1)
                            if body is not None:
                                i = body + 1
                                continue
                depth += 1
            elif c in ')]':
                depth -= 1
                if depth < 0:
                    break
            elif c == '{':
                before = text[m.end():i].rstrip()
                if depth == 0 and before.endswith(')') and not IDENT.search(before):
                    break  # the block of an if/while/for whose condition awaits
                name = re.search(r'([A-Za-z_][A-Za-z_0-9:]*(<[^;{}()]*>)?)\s*$', before)
                if name and name.group(1) not in ('return', 'co_return', 'co_await', 'else', 'do', 'mutable', 'noexcept'):
                    yield i, 'brace-initialised temporary ' + name.group(1) + '{...} inside a co_await expression'
                depth += 1
            elif c == '}':
                depth -= 1
                if depth < 0:
                    break
            i += 1

def files(args):
    for a in args:
        if os.path.isdir(a):
            for root, _, names in os.walk(a):
                for f in sorted(names):
                    if f.endswith(('.cpp', '.hpp', '.h', '.cc')):
                        yield os.path.join(root, f)
        else:
            yield a

bad = 0
for path in files(sys.argv[1:]):
    with open(path, encoding='utf-8', errors='replace') as fh:
        text = strip(fh.read())
    for off, msg in check(text):
        line = text.count('\n', 0, off) + 1
        print(f'{path}:{line}: {msg}; name it first (g++ 12 destroys it twice)')
        bad += 1
if bad:
    print(f'check-coawait: {bad} problem(s)', file=sys.stderr)
    sys.exit(1)
PY
