#!/usr/bin/env bash
# Registers the program for "orvane:" links for the current user: installs the desktop entry under
# ~/.local/share/applications (its Exec line naming the given program, default: the build's) and makes
# it the default handler of x-scheme-handler/orvane.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM="$(realpath "${1:-build/src/app/orvane-desktop}")"
[ -x "$PROGRAM" ] || { echo "install-desktop-entry: no program at $PROGRAM" >&2; exit 1; }
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$APPS"
sed "s|^Exec=.*|Exec=\"$PROGRAM\" %u|" packaging/linux/orvane-desktop.desktop > "$APPS/orvane-desktop.desktop"
command -v update-desktop-database >/dev/null && update-desktop-database "$APPS" || true
command -v xdg-mime >/dev/null && xdg-mime default orvane-desktop.desktop x-scheme-handler/orvane || true
echo "install-desktop-entry: $APPS/orvane-desktop.desktop -> $PROGRAM"
