#!/usr/bin/env bash
# Registers the program for "orvane:" links for the current user: installs the desktop entry under
# ~/.local/share/applications (its Exec line naming the given program, default: the build's) and makes
# it the default handler of x-scheme-handler/orvane. The entry's earlier name is installed as a hidden
# alias naming the same program (as the package does), so a default recorded under that name, by an
# earlier run for example, keeps working.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM="$(realpath "${1:-build/src/app/orvane-desktop}")"
[ -x "$PROGRAM" ] || { echo "install-desktop-entry: no program at $PROGRAM" >&2; exit 1; }
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
ID=com.zelmora.orvane-desktop.desktop
mkdir -p "$APPS"
# The program's path as sed's replacement text.
replacement="$(printf '%s' "$PROGRAM" | sed 's/[&|\\]/\\&/g')"
for entry in "$ID" orvane-desktop.desktop; do
  sed "s|^Exec=.*|Exec=\"$replacement\" %u|" "packaging/linux/$entry" >"$APPS/$entry"
done
command -v update-desktop-database >/dev/null && update-desktop-database "$APPS" || true
command -v xdg-mime >/dev/null && xdg-mime default "$ID" x-scheme-handler/orvane || true
echo "install-desktop-entry: $APPS/$ID -> $PROGRAM"
