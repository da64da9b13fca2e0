#!/usr/bin/env bash
# scripts/install-desktop-entry.sh in a private home, over what an earlier run of it left (the entry
# under its earlier name, orvane-desktop.desktop, the default handler of orvane: links): afterwards
# GIO's default handler is the entry named as the program's identifier, an orvane: link opened
# through GIO reaches the given program with the link, and so does one opened through the earlier
# name, which a browser may have recorded. The program's path holds what the entry's Exec line must
# escape ($, %, ", `, \ and spaces); both entries pass desktop-file-validate. A relative path is the
# caller's. A path with a newline or bytes that are not UTF-8 is refused and writes no entry, and so
# is a folder, a path with nothing there or, with no argument, a tree with no build ("no program at").
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bindir="$work/bin \$HOME %u \"q\" \`id\` back\\slash dir"
mkdir -p "$work/home" "$work/config" "$work/data/applications" "$bindir"
home=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
      XDG_DATA_DIRS="$work/none" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus")
# The program: writes what it was started with.
program="$bindir/orvane & co"
printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$work" >"$program"
chmod 755 "$program"

# What an earlier run left.
printf '[Desktop Entry]\nType=Application\nName=Zelmora Orvane\nExec=/nonexistent/orvane-desktop %%u\nMimeType=x-scheme-handler/orvane;\n' \
  >"$work/data/applications/orvane-desktop.desktop"
printf '[Default Applications]\nx-scheme-handler/orvane=orvane-desktop.desktop\n' >"$work/config/mimeapps.list"

"${home[@]}" bash "$root/scripts/install-desktop-entry.sh" "$program" >/dev/null
for entry in com.zelmora.orvane-desktop.desktop orvane-desktop.desktop; do
  desktop-file-validate "$work/data/applications/$entry" || { echo "$entry is not a valid desktop entry"; exit 1; }
done

default="$("${home[@]}" gio mime x-scheme-handler/orvane 2>&1 | sed -n 's/^Default application for .*: //p')"
[ "$default" = com.zelmora.orvane-desktop.desktop ] || { echo "the default handler is '$default'"; exit 1; }

wait_opened() {  # the program writes when GIO has started it; GIO does not wait for it
  for _ in $(seq 1 600); do
    grep -qxF "$1" "$work/opened" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the program was not started with $1: $(cat "$work/opened" 2>/dev/null)"
  exit 1
}
"${home[@]}" gio open "orvane://open?session_id=1" 2>/dev/null
wait_opened "orvane://open?session_id=1"

# A default recorded under the earlier name still starts the program.
printf '[Default Applications]\nx-scheme-handler/orvane=orvane-desktop.desktop\n' >"$work/config/mimeapps.list"
"${home[@]}" gio open "orvane://open?session_id=2" 2>/dev/null
wait_opened "orvane://open?session_id=2"
# A relative path names the program from where the caller stands, not from the project's folder.
mkdir -p "$work/elsewhere/bin"
cp "$program" "$work/elsewhere/bin/orvane"
(cd "$work/elsewhere" && "${home[@]}" bash "$root/scripts/install-desktop-entry.sh" bin/orvane >/dev/null)
grep -qxF "Exec=\"$work/elsewhere/bin/orvane\" %u" "$work/data/applications/com.zelmora.orvane-desktop.desktop" ||
  { echo "a relative path was not taken from the caller's folder: $(grep ^Exec= "$work/data/applications/com.zelmora.orvane-desktop.desktop")"; exit 1; }

# Paths that no entry can name (a newline; bytes that are not UTF-8): refused, and the entries stay
# as they were.
before="$(cat "$work/data/applications/com.zelmora.orvane-desktop.desktop")"
for bad in "$work/new
line" "$work/not-utf8-$(printf '\377\376')"; do
  mkdir -p "$bad"
  cp "$program" "$bad/orvane"
  if "${home[@]}" bash "$root/scripts/install-desktop-entry.sh" "$bad/orvane" >/dev/null 2>&1; then
    echo "a program path that no entry can name was taken: $(printf '%q' "$bad")"
    exit 1
  fi
  [ "$(cat "$work/data/applications/com.zelmora.orvane-desktop.desktop")" = "$before" ] || { echo "the refused path changed the entry"; exit 1; }
done
# No program where one is named: a folder (which passes -x), a path with nothing there, and, with no
# argument, a tree with no build. Each is refused with "no program at" and the path, and the entries
# stay as they were.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/packaging/linux" "$work/a folder"
cp "$root/scripts/install-desktop-entry.sh" "$tree/scripts/"
cp "$root"/packaging/linux/*.desktop "$tree/packaging/linux/"
chmod 755 "$work/a folder"
for want in "$work/a folder" "$work/nothing here" "$tree/build/src/app/orvane-desktop"; do
  args=("$want")
  [ "$want" != "$tree/build/src/app/orvane-desktop" ] || args=()
  if "${home[@]}" bash "$tree/scripts/install-desktop-entry.sh" ${args[@]+"${args[@]}"} >"$work/out" 2>&1; then
    echo "no program at '$want', and the script registered it: $(cat "$work/out")"
    exit 1
  fi
  if ! grep -qF "install-desktop-entry: no program at $want" "$work/out" || grep -q "realpath" "$work/out"; then
    echo "no program at '$want', and the script said: $(cat "$work/out")"
    exit 1
  fi
  [ "$(cat "$work/data/applications/com.zelmora.orvane-desktop.desktop")" = "$before" ] || { echo "the refused program changed the entry"; exit 1; }
done
echo "install-desktop-entry: the entry is the default handler, and the earlier name still opens links"
