#!/usr/bin/env bash
# scripts/check-frontend-text.sh passes on the tree and on a page that looks its texts up in every
# position a call can stand; each planted fault (a text missing from a table, wherever its tr() stands;
# a text outside tr(); a looked-up text built from pieces) fails it, naming the text.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/check-frontend-text.sh"
"$check" "$root" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

# A page whose every text is in the table: tr() inside templates, nested, over lines, each kind of
# quotes, after a regular expression and a division, and a call in a comment that is no call.
page_texts=(
  "In a template" "Outer {inner}" "Inner text" "Split over lines" "Can't stop" 'Say "yes"' "It's here"
  "Backtick text" "Deep inside" "After a regex" "After a division" "Marked for later" "{count} items"
)
clean_page=$(cat <<'JS'
import { t as tr, N_ } from '../i18n.js';
const LATER = N_('Marked for later');
export function view(n, x, cond) {
  const head = `${tr('In a template')} · ${n}`;
  const nested = h('p', null, tr('Outer {inner}', { inner: tr("Inner text") }));
  const split = tr(
    'Split over lines',
    { n },
  );
  const quotes = [tr("Can't stop"), tr('Say "yes"'), tr('It\'s here'), tr(`Backtick text`)];
  const deep = `a ${cond ? `b ${tr('Deep inside')} ${'x'}` : ''} c`;
  const re = /['"`]/g; const afterRegex = tr('After a regex');
  const half = x / 2; const afterDivision = tr('After a division') + half / 3;
  // tr('Only in a comment') is no call
  /* nor tr("In a block comment") */
  return [head, nested, split, quotes, deep, re, afterRegex, afterDivision, tr(LATER), tr('{count} items', { count: n })];
}
JS
)

make_tree() {  # <page script> <table entries to leave out...>
  rm -rf "$tree" && mkdir -p "$tree/frontend/js/views" "$tree/frontend/js/lang"
  printf '<!doctype html>\n<html><body><span class="app-name">Zelmora Orvane</span></body></html>\n' >"$tree/frontend/index.html"
  printf 'export function t(k) { return k; }\nexport function N_(k) { return k; }\n' >"$tree/frontend/js/i18n.js"
  printf '%s\n' "$1" >"$tree/frontend/js/views/page.js"
  shift
  python3 - "$tree/frontend/js/lang/fr-FR.js" "$@" -- "${page_texts[@]}" <<'PY'
import json, sys
args = sys.argv[2:]
cut = args.index('--')
left_out, texts = set(args[:cut]), args[cut + 1:]
table = {t: 'fr: ' + t for t in texts if t not in left_out}
open(sys.argv[1], 'w', encoding='utf-8').write('export default ' + json.dumps(table, ensure_ascii=False, indent=1) + ';\n')
PY
}

passes() {  # <what>
  if ! out="$("$check" "$tree" 2>&1)"; then echo "a sound page failed ($1): $out"; exit 1; fi
}
fails() {  # <what> <expected text of the report>
  if out="$("$check" "$tree" 2>&1)"; then echo "not caught: $1"; exit 1; fi
  grep -qF -- "$2" <<<"$out" || { echo "wrong report for $1 (wanted: $2): $out"; exit 1; }
}

make_tree "$clean_page"
passes "every text in the table"

# Each text missing from the table is named, wherever its call stands.
for text in "${page_texts[@]}"; do
  make_tree "$clean_page" "$text"
  fails "a table without '$text'" "frontend/js/lang/fr-FR.js: missing (shown in English): $(python3 -c 'import sys; print(repr(sys.argv[1]))' "$text")"
done

# A text written outside tr(), also inside a template's ${…}.
make_tree "$clean_page"$'\n''export const shown = `${1 > 0 ? '"'"'Plain words shown as they are'"'"' : '"''"'}`;'
fails "a text outside tr() inside a template" "text outside the language tables: 'Plain words shown as they are'"
make_tree "$clean_page"$'\n''export const shown = h("p", null, "Another plain sentence.");'
fails "a text outside tr()" "text outside the language tables: 'Another plain sentence.'"

# A looked-up text must be one literal with {places}, never assembled.
make_tree "$clean_page"$'\n''export const built = (n) => tr(`Copied ${n} files`);'
fails "a looked-up text built with \${…}" "a looked-up text is built with \${…}: use {name} places: 'Copied {} files'"
make_tree "$clean_page"$'\n''export const glued = tr('"'"'Copied'"'"' + '"'"' files'"'"');'
fails "a looked-up text glued from pieces" "a looked-up text is one literal, not an expression"

# A translation must keep the English text's places.
make_tree "$clean_page"
sed -i 's/"fr: Outer {inner}"/"fr: Outer {outer}"/' "$tree/frontend/js/lang/fr-FR.js"
fails "a translation with other places" "{places} differ from the English text in 'Outer {inner}'"

# A script the reader cannot follow is reported, not skipped.
make_tree "$clean_page"$'\n''export const open = `never closed ${tr('"'"'x'"'"')};'
fails "a template never closed" "cannot read the script here"

echo "check-frontend-text: all planted faults caught"
