#!/usr/bin/env bash
# The page's texts all come from its language tables: no text a person reads is written into the
# page's code outside tr('…') (or N_('…'), which only marks a text looked up later), and every language
# table has every text, with the same {placeholders}. Lists what is wrong; exit 1 when anything is.
# A line may opt out with the comment "text-ok" (a product name, a language's own name).
# The page's code is read as JavaScript tokens, so a tr('…') is found wherever it stands: inside a
# template's ${…}, as an argument of another call, split over lines, with any kind of quotes.
# Usage: scripts/check-frontend-text.sh [SOURCE_ROOT]   (default: the repository holding this script)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'PY'
import json, pathlib, re, sys

root = pathlib.Path(sys.argv[1]) / 'frontend'
lang_dir = root / 'js' / 'lang'
sources = [p for p in sorted((root / 'js').rglob('*.js')) if lang_dir not in p.parents]


class Tok:
    """One token. A template literal is one token: `text` has "{}" for each ${…}, `parts` holds the
    tokens of each ${…} in order."""
    __slots__ = ('kind', 'value', 'pos', 'text', 'parts')

    def __init__(self, kind, value, pos, text=None, parts=()):
        self.kind, self.value, self.pos, self.text, self.parts = kind, value, pos, text, list(parts)


class LexError(Exception):
    def __init__(self, pos, what):
        super().__init__(what)
        self.pos = pos


# After these a "/" starts a regular expression; after a name, a number, ")" or "]" it divides.
REGEX_AFTER_WORDS = {'return', 'typeof', 'instanceof', 'in', 'of', 'new', 'delete', 'void', 'throw', 'case', 'do',
                     'else', 'yield', 'await'}
ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', 'b': '\b', 'f': '\f', 'v': '\v', '0': '\0'}


def read_escape(src, j):
    """The character an escape at src[j] == '\\' stands for, and the index after it."""
    c = src[j + 1] if j + 1 < len(src) else ''
    if c in ESCAPES:
        return ESCAPES[c], j + 2
    if c == 'x' and re.match(r'[0-9A-Fa-f]{2}', src[j + 2:j + 4]):
        return chr(int(src[j + 2:j + 4], 16)), j + 4
    if c == 'u':
        m = re.match(r'\{([0-9A-Fa-f]+)\}|([0-9A-Fa-f]{4})', src[j + 2:])
        if m:
            return chr(int(m.group(1) or m.group(2), 16)), j + 2 + m.end()
    if c == '\r' and src[j + 2:j + 3] == '\n':
        return '', j + 3
    if c in '\n\r\u2028\u2029':
        return '', j + 2  # a line continuation
    return c, j + 2


def lex(src, i=0, in_template=False):
    """The tokens from src[i]; inside a template's ${…} up to its closing "}". Returns (tokens, end)."""
    out, n, depth = [], len(src), 0

    def regex_may_start():
        if not out:
            return True
        p = out[-1]
        if p.kind == 'punct':
            return p.value not in (')', ']', '}')
        if p.kind == 'name':
            return p.value in REGEX_AFTER_WORDS
        return False

    while i < n:
        c = src[i]
        if c.isspace():
            i += 1
        elif src.startswith('//', i):
            j = src.find('\n', i)
            i = n if j < 0 else j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2)
            if j < 0:
                raise LexError(i, 'a comment is not closed')
            i = j + 2
        elif c in '\'"':
            j, buf = i + 1, []
            while j < n and src[j] != c:
                if src[j] == '\n':
                    raise LexError(i, 'a string runs past the end of its line')
                if src[j] == '\\':
                    ch, j = read_escape(src, j)
                    buf.append(ch)
                else:
                    buf.append(src[j])
                    j += 1
            if j >= n:
                raise LexError(i, 'a string is not closed')
            out.append(Tok('str', ''.join(buf), i, ''.join(buf)))
            i = j + 1
        elif c == '`':
            j, buf, parts = i + 1, [], []
            while j < n and src[j] != '`':
                if src[j] == '\\':
                    ch, j = read_escape(src, j)
                    buf.append(ch)
                elif src.startswith('${', j):
                    inner, j = lex(src, j + 2, in_template=True)
                    parts.append(inner)
                    buf.append('{}')
                else:
                    buf.append(src[j])
                    j += 1
            if j >= n:
                raise LexError(i, 'a template is not closed')
            out.append(Tok('tpl', src[i:j + 1], i, ''.join(buf), parts))
            i = j + 1
        elif c == '/' and regex_may_start():
            # A regular expression ends on its line; when none does, the "/" was a division after all.
            j, cls = i + 1, False
            while j < n and src[j] != '\n' and (src[j] != '/' or cls):
                if src[j] == '\\':
                    j += 1
                elif src[j] == '[':
                    cls = True
                elif src[j] == ']':
                    cls = False
                j += 1
            if j < n and src[j] == '/':
                j += 1
                while j < n and (src[j].isalnum() or src[j] in '_$'):
                    j += 1
                out.append(Tok('regex', src[i:j], i))
                i = j
            else:
                out.append(Tok('punct', '/', i))
                i += 1
        elif c.isalpha() or c in '_$' or ord(c) > 127:
            m = re.compile(r'[\w$\u0080-\uffff]+').match(src, i)
            out.append(Tok('name', m.group(0), i))
            i = m.end()
        elif c.isdigit() or (c == '.' and i + 1 < n and src[i + 1].isdigit()):
            m = re.compile(r'[0-9.]*[0-9A-Za-z_.]*').match(src, i)
            out.append(Tok('num', m.group(0), i))
            i = max(m.end(), i + 1)
        else:
            if c in '([{':
                depth += 1
            elif c in ')]}':
                if c == '}' and depth == 0 and in_template:
                    return out, i + 1
                depth -= 1
            if src.startswith('?.', i) and not src[i + 2:i + 3].isdigit():
                out.append(Tok('punct', '?.', i))
                i += 2
            else:
                out.append(Tok('punct', c, i))
                i += 1
    if in_template:
        raise LexError(i, 'a template\'s ${ is not closed')
    return out, i


PROSE = re.compile(r"[A-Za-z]{2,}[ ,.…:?!'’]+[A-Za-z]{2,}|^[A-Z][a-z]+|…|^[A-Z][a-z]*[.?!]$")
CODEISH = re.compile(r"^[.#\[]|^[a-z0-9_-]+(:[a-z0-9_-]+)?$|^[a-z]+/|\(\)$|=>|^[a-z]+\[|^\w+\("
                     r"|^(?=.*[-.:])[a-z0-9_{}$-]+([.:][a-z0-9_{}$-]+)*( [a-z0-9_{}$-]+([.:][a-z0-9_{}$-]+)*)*$|^[^A-Z]*[\[=][^A-Z]*$")
LOOKUPS = ('tr', 'N_')
problems, used = [], {}


def walk(tokens):
    """Every token, those inside templates' ${…} included, in the order of the source."""
    for tok in tokens:
        yield tok
        for part in tok.parts:
            yield from walk(part)


def lookups(tokens, where, keys):
    """Records the texts of the tr(…)/N_(…) calls in `tokens` (and in the templates among them); answers
    the literal tokens that are such texts."""
    found = set()
    for k, tok in enumerate(tokens):
        for part in tok.parts:
            found |= lookups(part, where, keys)
        if tok.kind != 'name' or tok.value not in LOOKUPS or k + 2 >= len(tokens) or tokens[k + 1].value != '(':
            continue
        prev = tokens[k - 1] if k else None
        # obj.tr(…) is another function; "function N_(key)" is the definition.
        if prev is not None and (prev.value in ('.', '?.', 'function') and prev.kind in ('punct', 'name')):
            continue
        arg = tokens[k + 2]
        after = tokens[k + 3] if k + 3 < len(tokens) else None
        if arg.kind not in ('str', 'tpl'):
            continue  # a key looked up from a variable: its text is marked with N_ where it is written
        if after is None or after.value not in (',', ')'):
            problems.append(f'{where(arg.pos)}: a looked-up text is one literal, not an expression: {tok.value}({arg.text!r} {after.value if after else ""} …)')
            continue
        if arg.kind == 'tpl' and arg.parts:
            problems.append(f'{where(arg.pos)}: a looked-up text is built with ${{…}}: use {{name}} places: {arg.text!r}')
            continue
        keys.setdefault(arg.text, where(arg.pos))
        found.add(id(arg))
    return found


for path in sources:
    src = path.read_text(encoding='utf-8')
    lines = src.split('\n')
    line_of = lambda pos: src.count('\n', 0, pos) + 1
    where = lambda pos, path=path: f'{path.relative_to(root.parent)}:{line_of(pos)}'
    try:
        tokens, _ = lex(src)
    except LexError as e:
        problems.append(f'{where(e.pos)}: cannot read the script here: {e}')
        continue
    names = [t.value for t in walk(tokens) if t.kind == 'name']
    if path.name != 'i18n.js':
        for name, imported in (('tr', r'\bt as tr\b'), ('N_', r'\bN_\b[^;]*from')):
            if name in names and not re.search(r'import \{[^}]*' + imported, src):
                problems.append(f'{path.relative_to(root.parent)}: uses {name}() without importing it from i18n.js')
    keys = used if path.name != 'i18n.js' else {}
    looked_up = lookups(tokens, where, keys)
    for tok in walk(tokens):
        if tok.kind not in ('str', 'tpl') or id(tok) in looked_up:
            continue
        text, line = tok.text, lines[line_of(tok.pos) - 1]
        if 'text-ok' in line or re.match(r'\s*(import|export \* from)\b', line) or re.search(r'\blog\(', line):
            continue
        # A comparison with a key's name (e.key === 'Enter').
        if re.search(r'key [!=]==? $', src[max(0, tok.pos - 10):tok.pos]):
            continue
        words = text.replace('{}', ' ').strip()
        if not re.search(r'[A-Za-z]{2,}', words) or CODEISH.search(text.replace('{}', 'x').strip()):
            continue
        if not PROSE.search(text.replace('{}', 'Xx').strip()):
            continue
        problems.append(f'{where(tok.pos)}: text outside the language tables: {text!r}')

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
    shown = table_path.relative_to(root.parent)
    body = table_path.read_text(encoding='utf-8')
    m = re.search(r'export default (\{.*\});?\s*$', body, re.S)
    try:
        table = json.loads(m.group(1)) if m else None
    except json.JSONDecodeError as e:
        table = None
        problems.append(f'{shown}: not a JSON object after "export default": {e}')
    if table is None:
        continue
    missing = [k for k in used if not table.get(k)]
    for k in missing:
        problems.append(f'{shown}: missing (shown in English): {k!r} (used at {used[k]})')
    for k, v in table.items():
        if k in used and v and places(v) != places(k):
            problems.append(f'{shown}: {{places}} differ from the English text in {k!r}: {v!r}')
    unused = [k for k in table if k not in used]
    for k in unused:
        print(f'note: {shown}: not used by the page: {k!r}')

for p in problems:
    print(p)
print(f'{len(used)} texts, {len(tables)} language tables, {len(problems)} problems')
sys.exit(1 if problems else 0)
PY
