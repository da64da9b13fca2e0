#!/usr/bin/env bash
# The Debian package from end to end, as root on a Debian 12 machine (it really installs into /usr and
# purges again at the end):
#   1. builds it (scripts/package.sh), shows `dpkg-deb -I`, checks its dependencies and runs lintian
#      (an error fails the run); with PACKAGE_BUILD_DIR (CI: the test tree, whose suites ran) it also
#      builds the package scripts/package.sh makes in its own folder, checks that both hold the same
#      files, the programs byte for byte but for their build IDs, and goes on with that one;
#   2. installs the package as an upgrade of an earlier one whose desktop entry had the earlier name
#      (orvane-desktop.desktop), which a person had made the default handler of orvane: links, and
#      checks what was installed: the hardening of the programs (PIE, BIND_NOW, stack protector,
#      fortified calls: readelf, nm), the desktop entry (desktop-file-validate) as GIO's handler of
#      orvane: links in a fresh home, the person's default still found, the icon at 16, 48 and 256 px
#      through the icon theme, the AppStream metadata (appstreamcli validate) with the changelog's
#      release and date;
#   3. runs the installed `orvane-desktop` headless in that person's home with its own ports: it writes
#      "http.uri", a trusted page's upload through the installed stand-in daemon completes, an
#      "orvane:" link opened through GIO (`gio open`) reaches it, once with the person's default and
#      once in a fresh home, and the install details say Debian package;
#   4. purges it and checks that nothing of it is left under /usr, /etc and in the package database.
# PACKAGE_DEB=path skips the build and tests that package; PACKAGE_BUILD_DIR=folder builds it from that
# build folder (CI: the test tree) and compares it with the one scripts/package.sh makes.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "test-package: run as root (it installs into /usr)" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
NAME=orvane-desktop
ID=com.zelmora.orvane-desktop
# The checkers (lintian, desktop-file-validate, appstreamcli, gio, the icon theme through GTK).
source scripts/packages.sh
install_packages "${PACKAGE_TEST_PACKAGES[@]}"

say() { echo "test-package: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }
# Known to dpkg at all (installed, half-installed or only its configuration files left).
installed() { dpkg -s "$NAME" >/dev/null 2>&1; }

work="$(mktemp -d /tmp/orvane-package-test.XXXXXX)"
cleanup() {
  # A program still running from a failed check goes first; then the package (once).
  if [ -f "$work/pid" ]; then kill -KILL "$(cat "$work/pid")" 2>/dev/null || true; fi
  if [ -f "$work/installing" ] && installed; then apt-get purge -y -qq "$NAME" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Builds a package with scripts/package.sh (ARGS: environment settings) and copies it to FOLDER;
# prints the copy's path. The build's output goes on to the log; the package's path is its last line.
# Not `tee /dev/stderr`: reopening standard error truncates it when it is a file (a CI log).
build_package() {  # FOLDER [VAR=value...]
  local folder=$1 out made
  shift
  out="$(env "$@" scripts/package.sh)" || fail "scripts/package.sh $*"
  printf '%s\n' "$out" >&2
  made="$(tail -n 1 <<<"$out")"
  made="${made#package: }"
  mkdir -p "$folder"
  cp "$made" "$folder/"
  echo "$folder/$(basename "$made")"
}

if [ -n "${PACKAGE_DEB:-}" ]; then
  deb="$(realpath "$PACKAGE_DEB")"
elif [ -n "${PACKAGE_BUILD_DIR:-}" ]; then
  tree="$(build_package "$work/tree" PACKAGE_BUILD_DIR="$PACKAGE_BUILD_DIR")"
  deb="$(build_package "$work/users" -u PACKAGE_BUILD_DIR)"
  say "comparing the package of $PACKAGE_BUILD_DIR/ with the one scripts/package.sh makes"
  # The same files with the same modes and links; the programs the same bytes once their build IDs
  # (a hash over the whole program, debug information with the build folder's path included) are
  # blanked; the same control fields but for the size.
  python3 - "$tree" "$deb" <<'PY' || fail "the package of the test tree is not the one scripts/package.sh makes"
import os, re, stat, subprocess, sys, tempfile
def unpack(deb):
    d = tempfile.mkdtemp()
    subprocess.run(["dpkg-deb", "-x", deb, d], check=True)
    files = {}
    for top, dirs, names in os.walk(d):
        for n in dirs + names:
            p = os.path.join(top, n)
            rel = os.path.relpath(p, d)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode): files[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode): files[rel] = ("dir", oct(st.st_mode))
            else:
                with open(p, "rb") as f: data = f.read()
                if data[:4] == b"\x7fELF":
                    notes = subprocess.run(["readelf", "-n", p], capture_output=True, text=True).stdout
                    for build_id in re.findall(r"Build ID: ([0-9a-f]+)", notes):
                        data = data.replace(bytes.fromhex(build_id), b"\0" * (len(build_id) // 2))
                files[rel] = ("file", oct(st.st_mode), data)
    return files
a, b = unpack(sys.argv[1]), unpack(sys.argv[2])
differ = sorted(set(a) ^ set(b)) + sorted(k for k in set(a) & set(b) if a[k] != b[k])
fields = lambda deb: [l for l in subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True).stdout.splitlines()
                      if not l.startswith("Installed-Size:")]
if fields(sys.argv[1]) != fields(sys.argv[2]): differ.append("the control fields")
for k in differ: print(f"test-package: differs: {k}", file=sys.stderr)
print(f"test-package: {len(a)} entries compared, {len(differ)} differ", file=sys.stderr)
sys.exit(1 if differ else 0)
PY
else
  deb="$(build_package "$work/users")"
fi
[ -f "$deb" ] || fail "no package at $deb"
say "package $deb"

# 1. The control data: computed library dependencies plus what runs beside the program.
dpkg-deb -I "$deb"
depends="$(dpkg-deb -f "$deb" Depends)"
for want in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libgrpc++1.51 libsecret-1-0 xdg-utils; do
  grep -q "$want" <<<"$depends" || fail "Depends lacks $want: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "gnome-keyring, desktop-file-utils" ] ||
  fail "Recommends is not gnome-keyring, desktop-file-utils: $(dpkg-deb -f "$deb" Recommends)"
# Errors fail the run; warnings are listed.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports an error"

# 2. A copy left by an earlier run is purged first, so what is installed below is this run's.
if installed; then apt-get purge -y -qq "$NAME" >/dev/null; fi
touch "$work/installing"
# The earlier package: the same, but its desktop entry had the earlier name (and no alias), at a
# lower version.
earlier="$work/earlier"
dpkg-deb -R "$deb" "$earlier"
apps="$earlier/usr/share/applications"
grep -v '^StartupWMClass=' "$apps/$ID.desktop" >"$apps/$NAME.desktop"
rm "$apps/$ID.desktop"
sed -i "s/^Version: .*/Version: $(dpkg-deb -f "$deb" Version)~earlier/" "$earlier/DEBIAN/control"
(cd "$earlier" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
dpkg-deb --root-owner-group -Zgzip -z1 -b "$earlier" "$work/$NAME-earlier.deb" >/dev/null
(cd "$work" && apt-get install -y -qq "./$NAME-earlier.deb") || fail "apt-get install of the earlier package"
# A person (or a browser asking them) made the earlier entry the default handler of orvane: links.
sandbox="$work/sandbox"
mkdir -p "$sandbox"/{home,config,data,run,remote,local}
chmod 700 "$sandbox"/*
person_env=(env -i PATH=/usr/bin:/bin HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/config"
            XDG_DATA_HOME="$sandbox/data" XDG_DATA_DIRS=/usr/local/share:/usr/share)
"${person_env[@]}" gio mime x-scheme-handler/orvane "$NAME.desktop" >/dev/null || fail "gio mime: setting the default"
default_handler() { "$@" gio mime x-scheme-handler/orvane 2>&1 | sed -n "s/^Default application for .*: //p"; }
[ "$(default_handler "${person_env[@]}")" = "$NAME.desktop" ] || fail "the person's default is not $NAME.desktop"
# The upgrade.
cp "$deb" "$work/"
(cd "$work" && apt-get install -y -qq "./$(basename "$deb")") || fail "apt-get install"
installed || fail "not installed"
[ "$(dpkg-query -W -f '${Version}' "$NAME")" = "$(dpkg-deb -f "$deb" Version)" ] || fail "the upgrade did not happen"
[ "$(command -v "$NAME")" = "/usr/bin/$NAME" ] || fail "$NAME is not on PATH as /usr/bin/$NAME"
[ -L "/usr/bin/$NAME" ] || fail "/usr/bin/$NAME is not a symlink"
# Each tool's output is read whole first: `grep -q` on a pipe would end the writer early, and
# pipefail would take that for a failure.
for f in /usr/lib/$NAME/$NAME /usr/lib/$NAME/transferd/sbin/transferd /usr/lib/$NAME/drag_drop/orvanedragdrop; do
  header="$(readelf -hlW "$f")"
  dynamic="$(readelf -dW "$f")"
  imports="$(nm -D --undefined-only "$f")"
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "$f is not PIE"
  grep -q GNU_RELRO <<<"$header" || fail "$f has no read-only relocations (GNU_RELRO)"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$f lacks BIND_NOW"
  grep -qw __stack_chk_fail <<<"$imports" || fail "$f lacks __stack_chk_fail"
done
fortified="$(nm -D --undefined-only "/usr/lib/$NAME/$NAME" | grep -Eo '__[a-z0-9_]+_chk\b' | grep -vx __stack_chk_fail | sort -u || true)"
[ -n "$fortified" ] || fail "the program imports no fortified call (__*_chk)"
say "hardened: PIE, RELRO, BIND_NOW, stack protector; fortified calls: $(tr '\n' ' ' <<<"$fortified")"

# The desktop side, as a user's session sees it (a private home: no handler of the caller's).
desk="$work/desk"
mkdir -p "$desk/home" "$desk/config" "$desk/data"
desk_env=(env -i PATH=/usr/bin:/bin HOME="$desk/home" XDG_CONFIG_HOME="$desk/config" XDG_DATA_HOME="$desk/data"
          XDG_DATA_DIRS=/usr/local/share:/usr/share)
handler="$(default_handler "${desk_env[@]}")"
[ "$handler" = "$ID.desktop" ] || fail "GIO's handler of orvane: links in a fresh home is '$handler', not $ID.desktop"
handler="$(default_handler "${person_env[@]}")"
[ "$handler" = "$NAME.desktop" ] || fail "the person's default handler is '$handler' after the upgrade"
[ "$(sed -n 's/^Exec=//p' "/usr/share/applications/$handler")" = "$NAME %u" ] ||
  fail "the person's default $handler does not start $NAME"
say "GIO: orvane: links open with $ID.desktop, and with the person's default $NAME.desktop"
"${desk_env[@]}" /usr/bin/python3 - "$NAME" <<'PY' || fail "the icon through the icon theme"
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
name = sys.argv[1]
theme = Gtk.IconTheme.new()
theme.set_custom_theme("hicolor")
for size in (16, 48, 256):
    info = theme.lookup_icon(name, size, Gtk.IconLookupFlags.NO_SVG)
    want = f"/usr/share/icons/hicolor/{size}x{size}/apps/{name}.png"
    if info is None or info.get_filename() != want or info.get_base_size() != size:
        raise SystemExit(f"{size} px: {info and info.get_filename()} instead of {want}")
    if info.load_icon().get_width() != size:
        raise SystemExit(f"{size} px: the image is not {size} px wide")
# GTK prefers the fixed sizes whenever one is near; the scalable icon is where the theme keeps them
# and renders at any size.
svg = f"/usr/share/icons/hicolor/scalable/apps/{name}.svg"
from gi.repository import GdkPixbuf
if GdkPixbuf.Pixbuf.new_from_file_at_size(svg, 512, 512).get_width() != 512:
    raise SystemExit(f"the scalable icon {svg} does not render at 512 px")
print(f"test-package: the icon theme has {name} at 16, 48 and 256 px and scalable", file=sys.stderr)
PY

# 3. The installed program, headless, in a private home.
desktop_file="/usr/share/applications/$ID.desktop"
grep -qx "MimeType=x-scheme-handler/orvane;" "$desktop_file" || fail "the desktop entry does not take orvane: links"
for f in "$desktop_file" "/usr/share/applications/$NAME.desktop"; do
  desktop-file-validate "$f" || fail "desktop-file-validate: $f"
done
metainfo="/usr/share/metainfo/$ID.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: $metainfo"
grep -q "<launchable type=\"desktop-id\">$ID.desktop</launchable>" "$metainfo" || fail "the AppStream launchable is not $ID.desktop"
# The release: the changelog's first entry, version and date.
zcat "/usr/share/doc/$NAME/changelog.gz" >"$work/changelog"
release="$(dpkg-parsechangelog -l "$work/changelog" -S Version) $(date -d "$(dpkg-parsechangelog -l "$work/changelog" -S Date | cut -d' ' -f2-4)" +%F)"
grep -q "<release version=\"${release% *}\" date=\"${release#* }\"/>" "$metainfo" ||
  fail "the AppStream release is not the changelog's ($release): $(grep '<release ' "$metainfo")"
say "desktop entries and AppStream metadata valid; release $release"
dpkg -L "$NAME" >"$work/files"
WORK="$work" FRESH_HOME="$desk" python3 - <<'PY' || fail "the installed program"
import json, os, re, signal, socket, subprocess, sys, time, urllib.request, uuid

work = os.environ["WORK"]
def say(text): print("test-package: " + text, file=sys.stderr, flush=True)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def wait_for(what, check, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = check()
        if got: return got
        time.sleep(0.1)
    raise SystemExit(f"timed out after {limit:.0f} s waiting for {what}")

def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f: return f.read()
    except OSError:
        return ""

root = os.path.join(work, "sandbox")
dirs = {k: os.path.join(root, k) for k in ("home", "config", "data", "run", "remote", "local")}
for d in dirs.values(): os.makedirs(d, mode=0o700, exist_ok=True)
app_dir = os.path.join(dirs["config"], "com.zelmora.orvane-desktop")
os.makedirs(app_dir, mode=0o700)
# A trusted site: its pages may start transfers without a consent dialog.
site = "site.example"
with open(os.path.join(app_dir, "settings.json"), "w") as f:
    json.dump({"settings": {"allowlist": [site]}}, f)
log = os.path.join(root, "orvane.log")
env = {
    "PATH": "/usr/bin:/bin",
    "HOME": dirs["home"],
    "XDG_CONFIG_HOME": dirs["config"],
    "XDG_DATA_HOME": dirs["data"],
    "XDG_RUNTIME_DIR": dirs["run"],
    # Nothing listens there: the secret store fails at once instead of reaching a real session.
    "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(root, "no-bus"),
    "ORVANE_HEADLESS": "1",
    "ORVANE_RPC_PORT": str(free_port()),
    "ORVANE_LOG_FILE": log,
    "TRANSFERD_REMOTE_ROOT": dirs["remote"],
}
first = subprocess.Popen(["orvane-desktop"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(root, "stderr.txt"), "w"), start_new_session=True)
with open(os.path.join(work, "pid"), "w") as f: f.write(str(first.pid))

def alive():
    if first.poll() is not None:
        raise SystemExit(f"the program ended with {first.returncode}:\n{read(log)}\n{read(os.path.join(root, 'stderr.txt'))}")
    return True

try:
    uri_file = os.path.join(app_dir, "var", "run", "http.uri")
    text = wait_for("http.uri", lambda: alive() and "\n" in read(uri_file) and read(uri_file))
    url, run_id = text.split("\n", 1)
    run_id = run_id.strip()
    say(f"JSON-RPC server at {url}")
    wait_for("the end of the start-up", lambda: alive() and "Application setup finished" in read(log))

    def rpc(method, params, origin="https://" + site):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
        req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json", "Origin": origin})
        with urllib.request.urlopen(req, timeout=30) as r:
            answer = json.loads(r.read())
        if "error" in answer: raise SystemExit(f"{method}: {answer['error']}")
        return answer["result"]

    # The install details: the program runs from the package's file list.
    wait_for("the install details", lambda: re.search(r"Install details kind=\"?deb\"?", read(log)))
    say("install details: Debian package")

    # A page's upload through the installed stand-in daemon. The run identifier of "http.uri" stands
    # for the user's file pick, which a headless run cannot make.
    source = os.path.join(dirs["local"], "report.bin")
    payload = os.urandom(256 * 1024)
    with open(source, "wb") as f: f.write(payload)
    spec = {"direction": "send", "remote_host": "localhost", "remote_user": "user",
            "paths": [{"source": source, "destination": "in/report.bin"}]}
    started = rpc("start_transfer", [spec, {"authorization_id": run_id, "allow_dialogs": False}, "package-test"])
    transfer = started["uuid"]
    def finished():
        status = rpc("get_transfer", {"transferId": transfer})["status"]
        if status in ("failed", "canceled", "cancelled", "removed"):
            raise SystemExit(f"the transfer ended {status}:\n{read(log)}")
        return status == "completed"
    wait_for("the upload to complete", lambda: alive() and finished(), 120)
    with open(os.path.join(dirs["remote"], "in", "report.bin"), "rb") as f:
        if f.read() != payload: raise SystemExit("the uploaded file differs")
    say("upload completed through the installed daemon")

    # A link opened through GIO, as a browser or a file manager opens it: the handler starts a second
    # instance, which hands the link to the first and ends. Once with the person's default (the
    # entry's earlier name), once in a fresh home (the entry itself).
    fresh = os.environ["FRESH_HOME"]
    homes = {"the person's default": env,
             "a fresh home": dict(env, HOME=f"{fresh}/home", XDG_CONFIG_HOME=f"{fresh}/config", XDG_DATA_HOME=f"{fresh}/data")}
    for n, (who, home_env) in enumerate(homes.items(), 1):
        session = str(uuid.uuid4())
        link = f"orvane://open?session_id={session}&app_id=package-test"
        opened = subprocess.run(["gio", "open", link], env=dict(home_env, XDG_DATA_DIRS="/usr/local/share:/usr/share"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        if opened.returncode != 0: raise SystemExit(f"gio open ended with {opened.returncode} ({who})")
        wait_for(f"the link opened with {who} to reach the program",
                 lambda: alive() and rpc("verify_session", ["package-test", session], origin="https://any.example"))
        wait_for(f"the second start of {who} in the log",
                 lambda: read(log).count("Second instance started args=2 deep_link=true") == n)
        say(f"an orvane: link opened with {who} reached the running program")

    first.send_signal(signal.SIGTERM)
    code = first.wait(timeout=60)
    if code != 0: raise SystemExit(f"the program ended with {code} after SIGTERM")
except BaseException:
    if first.poll() is None:
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
    raise
PY
rm -f "$work/pid"

# 4. Purge: nothing of the package is left.
apt-get purge -y -qq "$NAME" >/dev/null || fail "apt-get purge"
installed && fail "still in the package database after the purge"
ls /var/lib/dpkg/info/$NAME.* >/dev/null 2>&1 && fail "files of it left in /var/lib/dpkg/info"
left=()
while IFS= read -r f; do
  case "$f" in /usr/*|/etc/*) ;; *) continue ;; esac
  # Folders other packages share stay; files, links and the package's own folders must go.
  if [ -L "$f" ] || [ -f "$f" ]; then left+=("$f")
  elif [ -d "$f" ] && [[ "$f" == *"$NAME"* ]]; then left+=("$f"); fi
done <"$work/files"
while IFS= read -r f; do left+=("$f"); done < <(find /usr /etc -xdev -iname "*$NAME*" 2>/dev/null)
for cache in /usr/share/applications/mimeinfo.cache; do
  [ -f "$cache" ] && grep -q "$NAME.desktop" "$cache" && left+=("$cache (names a desktop entry of $NAME)")
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
say "passed"
