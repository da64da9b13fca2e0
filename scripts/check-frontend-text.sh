#!/usr/bin/env bash
# The page's texts all come from its language tables: no text a person reads is written into the
# page's code outside tr('…') (or N_('…'), which only marks a text looked up later), and every language
# table has every text, with the same {placeholders}. Lists what is wrong; exit 1 when anything is.
# A line may opt out with the comment "text-ok" (a product name, a language's own name).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import json, pathlib, re, sys

root = pathlib.Path('frontend')
lang_dir = root / 'js' / 'lang'
sources = [p for p in sorted((root / 'js').rglob('*.js')) if lang_dir not in p.parents]

def strings(src):
    """(kind, start, end, text) of each string literal; templates get "{}" for each ${…}."""
    out, i, n = [], 0, len(src)
    prev = ''
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i); i = n if j < 0 else j; continue
        if src.startswith('/*', i):
            j = src.find('*/', i + 2); i = n if j < 0 else j + 2; continue
        if c in '\'"':
            j, buf = i + 1, []
            while j < n and src[j] != c:
                if src[j] == '\\': buf.append(src[j + 1]); j += 2; continue
                buf.append(src[j]); j += 1
            out.append(('str', i, j + 1, ''.join(buf))); i = j + 1; prev = c; continue
        if c == '`':
            j, buf = i + 1, []
            while j < n and src[j] != '`':
                if src[j] == '\\': buf.append(src[j + 1]); j += 2; continue
                if src.startswith('${', j):
                    depth, j = 1, j + 2
                    while j < n and depth:
                        if src[j] == '{': depth += 1
                        elif src[j] == '}': depth -= 1
                        elif src[j] in '\'"`':
                            q = src[j]; j += 1
                            while j < n and src[j] != q: j += 2 if src[j] == '\\' else 1
                        j += 1
                    buf.append('{}'); continue
                buf.append(src[j]); j += 1
            out.append(('tpl', i, j + 1, ''.join(buf))); i = j + 1; prev = '`'; continue
        if c == '/' and prev in '(,=:[!&|?{};+' :
            j, cls = i + 1, False
            while j < n and (src[j] != '/' or cls) and src[j] != '\n':
                if src[j] == '\\': j += 2; continue
                if src[j] == '[': cls = True
                elif src[j] == ']': cls = False
                j += 1
            i = j + 1; prev = 'x'; continue
        if not c.isspace(): prev = c
        i += 1
    return out

PROSE = re.compile(r"[A-Za-z]{2,}[ ,.…:?!'’]+[A-Za-z]{2,}|^[A-Z][a-z]+|…|^[A-Z][a-z]*[.?!]$")
CODEISH = re.compile(r"^[.#\[]|^[a-z0-9_-]+(:[a-z0-9_-]+)?$|^[a-z]+/|\(\)$|=>|^[a-z]+\[|^\w+\("
                     r"|^(?=.*[-.:])[a-z0-9_{}$-]+([.:][a-z0-9_{}$-]+)*( [a-z0-9_{}$-]+([.:][a-z0-9_{}$-]+)*)*$|^[^A-Z]*[\[=][^A-Z]*$")
problems, used = [], {}
for path in sources:
    src = path.read_text(encoding='utf-8')
    lines = src.split('\n')
    for name, imported in (('tr', r'\bt as tr\b'), ('N_', r'\bN_\b[^;]*from')):
        if re.search(r'(?<![\w.])' + name + r'\(', src) and not re.search(r'import \{[^}]*' + imported, src) and path.name != 'i18n.js':
            problems.append(f'{path}: uses {name}() without importing it from i18n.js')
    for kind, start, end, text in strings(src):
        line_no = src.count('\n', 0, start) + 1
        line = lines[line_no - 1]
        before = src[max(0, start - 4):start]
        if re.search(r'\b(tr|N_)\($', src[max(0, start - 3):start]) or before.endswith('tr(') or before.endswith('N_('):
            if kind == 'tpl' and '{}' in text:
                problems.append(f'{path}:{line_no}: a looked-up text is built with ${{…}}: use {{name}} places: {text!r}')
            used.setdefault(text, f'{path}:{line_no}')
            continue
        if 'text-ok' in line or re.match(r'\s*(import|export \* from)\b', line) or re.search(r'\blog\(', line):
            continue
        if re.search(r'key [!=]==? $', src[max(0, start - 10):start]):
            continue
        words = text.replace('{}', ' ').strip()
        if not re.search(r'[A-Za-z]{2,}', words) or CODEISH.search(text.replace('{}', 'x').strip()):
            continue
        if not PROSE.search(text.replace('{}', 'Xx').strip()):
            continue
        problems.append(f'{path}:{line_no}: text outside the language tables: {text!r}')

html = (root / 'index.html').read_text(encoding='utf-8')
for m in re.finditer(r'>([^<>]*[A-Za-z][^<>]*)<', html):
    t = m.group(1).strip()
    if t and t != 'Zelmora Orvane':
        problems.append(f'frontend/index.html: text outside the language tables: {t!r}')

places = lambda s: sorted(re.findall(r'\{(\w+)\}', s))
tables = sorted(lang_dir.glob('*.js')) if lang_dir.is_dir() else []
if not tables:
    problems.append(f'{lang_dir}: no language tables')
for table_path in tables:
    body = table_path.read_text(encoding='utf-8')
    m = re.search(r'export default (\{.*\});?\s*$', body, re.S)
    try:
        table = json.loads(m.group(1)) if m else None
    except json.JSONDecodeError as e:
        table = None
        problems.append(f'{table_path}: not a JSON object after "export default": {e}')
    if table is None:
        continue
    missing = [k for k in used if not table.get(k)]
    for k in missing:
        problems.append(f'{table_path}: missing (shown in English): {k!r} (used at {used[k]})')
    for k, v in table.items():
        if k in used and v and places(v) != places(k):
            problems.append(f'{table_path}: {{places}} differ from the English text in {k!r}: {v!r}')
    unused = [k for k in table if k not in used]
    for k in unused:
        print(f'note: {table_path}: not used by the page: {k!r}')

for p in problems:
    print(p)
print(f'{len(used)} texts, {len(tables)} language tables, {len(problems)} problems')
sys.exit(1 if problems else 0)
PY
