#!/usr/bin/env bash
# Registers the program for "orvane:" links for the current user: installs the desktop entry under
# ~/.local/share/applications (its Exec line naming the given program, default: the build's) and makes
# it the default handler of x-scheme-handler/orvane. The entry's earlier name is installed as a hidden
# alias naming the same program (as the package does), so a default recorded under that name, by an
# earlier run for example, keeps working.
set -euo pipefail
# A program named relative to where the caller stands, before the move to the project's folder; the
# default is this tree's build. The path is made absolute whether or not something is there, so a
# missing program is named, not realpath's error.
if [ -n "${1:-}" ]; then
  PROGRAM="$(realpath -m -- "$1")"
else
  PROGRAM="$(realpath -m -- "$(dirname "$0")/../build/src/app/orvane-desktop")"
fi
cd "$(dirname "$0")/.."
# A folder passes -x too: the program must be a file (or a link to one).
if [ -d "$PROGRAM" ]; then
  echo "install-desktop-entry: no program at $PROGRAM: it is a folder" >&2
  exit 1
fi
[ -f "$PROGRAM" ] && [ -x "$PROGRAM" ] || { echo "install-desktop-entry: no program at $PROGRAM" >&2; exit 1; }
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
ID=com.zelmora.orvane-desktop.desktop
mkdir -p "$APPS"
# The Exec line names the program as one quoted argument: inside the quotes a backslash goes before
# ", `, $ and \, then the format's string escape doubles every backslash, and % is written %%. A
# newline or another control character cannot be written in an entry at all. GLib looks the
# command up before it expands %%, so it would not find a program whose path holds % and would drop
# the entry: such a program is started through env.
if [[ "$PROGRAM" == *[[:cntrl:]]* ]]; then
  echo "install-desktop-entry: the program's path holds a control character, which a desktop entry cannot name" >&2
  exit 1
fi
# An entry is UTF-8 text: the desktop could not start a program whose path is not.
if ! printf '%s' "$PROGRAM" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
  echo "install-desktop-entry: the program's path is not UTF-8 text, which a desktop entry cannot name" >&2
  exit 1
fi
arg="$PROGRAM"
arg="${arg//\\/\\\\}"
arg="${arg//\"/\\\"}"
arg="${arg//\`/\\\`}"
arg="${arg//\$/\\\$}"
arg="${arg//\\/\\\\}"
arg="${arg//%/%%}"
command="\"$arg\""
[[ "$PROGRAM" != *%* ]] || command="/usr/bin/env $command"
for entry in "$ID" orvane-desktop.desktop; do
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      Exec=*) printf 'Exec=%s %%u\n' "$command" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"packaging/linux/$entry" >"$APPS/$entry"
done
command -v update-desktop-database >/dev/null && update-desktop-database "$APPS" || true
command -v xdg-mime >/dev/null && xdg-mime default "$ID" x-scheme-handler/orvane || true
echo "install-desktop-entry: $APPS/$ID -> $PROGRAM"
