#!/usr/bin/env bash
# The Debian package from end to end, as root on a Debian 12 machine (it really installs into /usr and
# purges again at the end):
#   1. builds it (scripts/package.sh), shows `dpkg-deb -I`, checks its dependencies and runs lintian
#      (an error fails the run);
#   2. installs it with `apt-get install ./orvane-desktop_….deb` and checks what was installed: the
#      hardening of the programs (PIE, BIND_NOW, stack protector, fortified calls: readelf, nm), the
#      desktop entry (desktop-file-validate) as GIO's handler of orvane: links, the icon at 16, 48 and
#      256 px through the icon theme, the AppStream metadata (appstreamcli validate);
#   3. runs the installed `orvane-desktop` headless in a private home with its own ports: it writes
#      "http.uri", a trusted page's upload through the installed stand-in daemon completes, a second
#      start through the desktop entry's Exec line with an "orvane:" link reaches the first, and the
#      install details say Debian package;
#   4. purges it and checks that nothing of it is left under /usr, /etc and in the package database.
# PACKAGE_DEB=path skips the build and tests that package; PACKAGE_BUILD_DIR=folder builds it from that
# build folder (CI: the test tree).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "test-package: run as root (it installs into /usr)" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
NAME=orvane-desktop
METAINFO=com.zelmora.orvane-desktop.metainfo.xml
# The checkers (lintian, desktop-file-validate, appstreamcli, gio, the icon theme through GTK).
source scripts/packages.sh
install_packages "${PACKAGE_TEST_PACKAGES[@]}"

say() { echo "test-package: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }
# Known to dpkg at all (installed, half-installed or only its configuration files left).
installed() { dpkg -s "$NAME" >/dev/null 2>&1; }

if [ -n "${PACKAGE_DEB:-}" ]; then
  deb="$(realpath "$PACKAGE_DEB")"
else
  # The build's output goes on to the log; the package's path is the last line.
  # Not `tee /dev/stderr`: reopening standard error truncates it when it is a file (a CI log).
  out="$(scripts/package.sh)"
  printf '%s\n' "$out" >&2
  deb="$(tail -n 1 <<<"$out")"
  deb="${deb#package: }"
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

# 2. A copy left by an earlier run is purged first, so the installation below is a fresh one.
if installed; then apt-get purge -y -qq "$NAME" >/dev/null; fi
work="$(mktemp -d /tmp/orvane-package-test.XXXXXX)"
cleanup() {
  # A program still running from a failed check goes first; then the package (once).
  if [ -f "$work/pid" ]; then kill -KILL "$(cat "$work/pid")" 2>/dev/null || true; fi
  if installed; then apt-get purge -y -qq "$NAME" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$deb" "$work/"
(cd "$work" && apt-get install -y -qq "./$(basename "$deb")") || fail "apt-get install"
installed || fail "not installed"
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
handlers="$("${desk_env[@]}" gio mime x-scheme-handler/orvane 2>&1)" || true
grep -q "$NAME.desktop" <<<"$handlers" || fail "GIO knows no handler of orvane: links: $handlers"
say "GIO: orvane: links open with $NAME.desktop"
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
desktop_file="/usr/share/applications/$NAME.desktop"
grep -qx "MimeType=x-scheme-handler/orvane;" "$desktop_file" || fail "the desktop entry does not take orvane: links"
desktop-file-validate "$desktop_file" || fail "desktop-file-validate: $desktop_file"
metainfo="/usr/share/metainfo/com.zelmora.$NAME.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: $metainfo"
say "desktop entry and AppStream metadata valid"
exec_line="$(sed -n 's/^Exec=//p' "$desktop_file")"
[ -n "$exec_line" ] || fail "the desktop entry has no Exec line"
dpkg -L "$NAME" >"$work/files"
WORK="$work" EXEC_LINE="$exec_line" python3 - <<'PY' || fail "the installed program"
import json, os, re, shlex, signal, socket, subprocess, sys, time, urllib.request, uuid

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
for d in dirs.values(): os.makedirs(d, mode=0o700)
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

    # A second start through the desktop entry's Exec line hands its link to the first and ends.
    session = str(uuid.uuid4())
    link = f"orvane://open?session_id={session}&app_id=package-test"
    argv = [link if a == "%u" else a for a in shlex.split(os.environ["EXEC_LINE"])]
    second = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
    if second.returncode != 0: raise SystemExit(f"the second start ended with {second.returncode}")
    wait_for("the link to reach the first instance",
             lambda: alive() and rpc("verify_session", ["package-test", session], origin="https://any.example"))
    if "Second instance started args=2 deep_link=true" not in read(log): raise SystemExit("no second start in the log")
    say("the orvane: link reached the running program")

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
  [ -f "$cache" ] && grep -q "$NAME.desktop" "$cache" && left+=("$cache (names $NAME.desktop)")
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
say "passed"
