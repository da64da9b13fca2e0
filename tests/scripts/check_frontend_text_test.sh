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
full_table=$(cat <<'JS'
export default {
  "In a template": "Dans un modèle",
  "Outer {inner}": "Dehors {inner}",
  "Inner text": "Texte intérieur",
  "Split over lines": "Sur plusieurs lignes",
  "Can't stop": "Impossible d’arrêter",
  "Say \"yes\"": "Dites « oui »",
  "It's here": "C’est ici",
  "Backtick text": "Texte entre accents graves",
  "Deep inside": "Tout au fond",
  "After a regex": "Après une expression régulière",
  "After a division": "Après une division",
  "Marked for later": "Marqué pour plus tard",
  "{count} items": "{count} éléments"
};
JS
)
# How the check names each of those texts when a table lacks it.
missing_reports=(
  "'In a template'" "'Outer {inner}'" "'Inner text'" "'Split over lines'" "\"Can't stop\"" "'Say \"yes\"'"
  "\"It's here\"" "'Backtick text'" "'Deep inside'" "'After a regex'" "'After a division'" "'Marked for later'"
  "'{count} items'"
)

make_tree() {  # <page script> <table>
  rm -rf "$tree" && mkdir -p "$tree/frontend/js/views" "$tree/frontend/js/lang"
  printf '<!doctype html>\n<html><body><span class="app-name">Zelmora Orvane</span></body></html>\n' >"$tree/frontend/index.html"
  printf 'export function t(k) { return k; }\nexport function N_(k) { return k; }\n' >"$tree/frontend/js/i18n.js"
  printf '%s\n' "$1" >"$tree/frontend/js/views/page.js"
  printf '%s\n' "$2" >"$tree/frontend/js/lang/fr-FR.js"
}

passes() {  # <what>
  if ! out="$("$check" "$tree" 2>&1)"; then echo "a sound page failed ($1): $out"; exit 1; fi
}
# Fails, and the report names each expected text.
fails() {  # <what> <expected text of the report>...
  local what=$1; shift
  if out="$("$check" "$tree" 2>&1)"; then echo "not caught: $what"; exit 1; fi
  for expected in "$@"; do
    grep -qF -- "$expected" <<<"$out" || { echo "wrong report for $what (wanted: $expected): $out"; exit 1; }
  done
}

make_tree "$clean_page" "$full_table"
passes "every text in the table"

# Each text missing from the table is named, wherever its call stands.
make_tree "$clean_page" 'export default {};'
reports=()
for r in "${missing_reports[@]}"; do reports+=("frontend/js/lang/fr-FR.js: missing (shown in English): $r"); done
fails "a table without the page's texts" "${reports[@]}"

# A text written outside tr(), inside a template's ${…} or not; a looked-up text assembled from pieces.
make_tree "$clean_page"$'\n'"$(cat <<'JS'
export const shown = `${1 > 0 ? 'Plain words shown as they are' : ''}`;
export const plain = h("p", null, "Another plain sentence.");
export const built = (n) => tr(`Copied ${n} files`);
export const glued = tr('Copied' + ' files');
JS
)" "$full_table"
fails "texts outside tr() and assembled texts" \
  "text outside the language tables: 'Plain words shown as they are'" \
  "text outside the language tables: 'Another plain sentence.'" \
  "a looked-up text is built with \${…}: use {name} places: 'Copied {} files'" \
  "a looked-up text is one literal, not an expression"

# A translation must keep the English text's places.
make_tree "$clean_page" "${full_table/Dehors \{inner\}/Dehors {outer\}}"
fails "a translation with other places" "{places} differ from the English text in 'Outer {inner}'"

# A script the reader cannot follow is reported, not skipped.
make_tree "$clean_page"$'\n''export const open = `never closed ${tr('"'"'x'"'"')};' "$full_table"
fails "a template never closed" "cannot read the script here"

echo "check-frontend-text: all planted faults caught"
