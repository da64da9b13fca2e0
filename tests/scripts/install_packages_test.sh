#!/usr/bin/env bash
# The installing step of the set-up scripts (install_packages in scripts/packages.sh) with a server
# package: as root and as an unprivileged user, with no policy file, with one of the machine's own and
# with one a killed run left; finished, ended by Ctrl-C or TERM halfway through the install, by a
# Ctrl-C while it puts things back (once, twice, or after a TERM), or killed outright (SIGKILL) during
# the install or after it and then run again. Each time the policy file ends as it began (one a killed
# run left: gone), with its bytes, mode, owner and time, no start of the SSH service was let through,
# its units are not left enabled, nothing is left in the temporary folder or the backup folder, the
# package tool got its non-interactive front end, and the calling script went on only when the step
# was not interrupted. Runs take turns under the set-up's lock: a second run (of the same user, or of
# the other with a TMPDIR of its own and no /run/lock) waits and says for whom; what another user
# planted at the lock's old path (a FIFO, a link, a lock held) holds up nothing and makes no file, and
# that user cannot take the lock; a FIFO or a link at the lock's path, another user's folder, one
# anyone may write or a link in the folder's place is refused before anything changes, and a lock's
# folder or file that cannot be made (no parent folder, a read-only /run) is refused naming why. A run
# with nothing to do takes no lock; a user's run without sudo is told what to do; the backup folder
# goes with the backup. A Ctrl-C typed at the terminal while things are put back, where a user's run
# goes through the real sudo with a terminal of its own (use_pty), stops the calling script.
# apt-get, dpkg-query, systemctl, update-rc.d are stand-ins on PATH, and the whole test runs in a
# mount namespace of its own with an empty /usr/sbin, /var/lib and /run and its own sudo rules, so the
# machine's policy file, its backup folder, the set-up's lock and sudo's rules are never touched,
# whatever the step does. Elsewhere a user's sudo is played by a root relay that runs each command as
# root with the caller's standard streams and relays signals, for callers of this test's own session
# only. Needs root (exit 77 otherwise: skipped). WHO, BEFORE, INTERRUPT and PLANT narrow the cases run
# (for example WHO=user INTERRUPT=install:TERM, or INTERRUPT=none PLANT=old-fifo).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-packages test: needs root (it runs the step as root and as another user); skipped"
  exit 77
fi
python=/usr/bin/python3
if [ -z "${OV_PRIVATE_SBIN:-}" ]; then
  unshare --mount true 2>/dev/null || { echo "install-packages test: no mount namespace here; skipped"; exit 77; }
  exec unshare --mount --propagation private env OV_PRIVATE_SBIN=1 bash "$0" "$@"
fi
mount -t tmpfs -o mode=755 orvane-test /usr/sbin
mount -t tmpfs -o mode=755 orvane-test /var/lib
# /run, where the set-up's lock lives (in a folder of root's), with the world-writable /run/lock where
# it used to live and where any user may plant something at its old path.
mount -t tmpfs -o mode=755 orvane-test /run
backup_dir=/var/lib/orvane-desktop-setup
lock_dir=/run/orvane-desktop-setup
lock=$lock_dir/setup.lock
old_lock=/run/lock/orvane-desktop-setup.lock
user=65534  # nobody

work="$(mktemp -d /tmp/ov-install-packages.XXXXXX)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/bin" "$work/relay" "$work/tmp" "$work/elsewhere"
mkdir -m 1777 /run/lock
# Globs name hidden files too, and nothing when nothing is there.
shopt -s nullglob dotglob
cp "$root/scripts/packages.sh" "$work/packages.sh"
chmod 644 "$work/packages.sh"
state="$work/state"
policy=/usr/sbin/policy-rc.d

# The package tool: "installs" by marking the package; openssh-server's scripts enable its units,
# then start the service unless the policy file refuses (exit 101). With "$state/hang" it stops
# between the two, with "$state/hang-after" once it has installed everything, to be interrupted there.
cat >"$work/bin/apt-get" <<EOF
#!/bin/bash
set -eu
state="$state"
[ "\$(id -u)" -eq 0 ] || { echo "E: Could not open lock file (13: Permission denied)" >&2; exit 100; }
echo "apt-get \$*" >>"\$state/log"
[ "\$1" = update ] && exit 0
[ "\$1" = install ] || exit 100
shift
echo "\${DEBIAN_FRONTEND:-}" >"\$state/frontend"
for p in "\$@"; do
  case "\$p" in -*) continue ;; esac
  touch "\$state/installed/\$p"
  [ "\$p" = openssh-server ] || continue
  touch "\$state/enabled/ssh.service" "\$state/enabled/ssh.socket"
  # The mark is written by the shell itself: an INT relayed to this process alone while it waited
  # for a child (touch) would be taken as handled by that child, and the hang would outlive the test.
  if [ -e "\$state/hang" ]; then : >"\$state/hanging"; exec sleep 600; fi
  # Held until the harness lets it go (while a second run of the step starts).
  if [ -e "\$state/hold" ]; then : >"\$state/hanging"; while [ -e "\$state/hold" ]; do sleep 0.05; done; fi
  rc=0
  if [ -x "$policy" ]; then "$policy" ssh start || rc=\$?; fi
  [ "\$rc" -eq 101 ] || touch "\$state/started/ssh"
done
: >"\$state/install-done"
if [ -e "\$state/hang-after" ]; then : >"\$state/hanging"; exec sleep 600; fi
EOF
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/bash
pkg="\${@: -1}"
if [ -e "$state/installed/\$pkg" ]; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching \$pkg" >&2
exit 1
EOF
# The service manager: with a count N in "$state/hang-putback" each of its next N calls does its work,
# then stops (marked "$state/hanging-putback-K"), to be interrupted while the step puts things back.
cat >"$work/bin/systemctl" <<EOF
#!/bin/bash
[ "\$(id -u)" -eq 0 ] || { echo "Failed to disable unit: Access denied" >&2; exit 1; }
echo "systemctl \$*" >>"$state/log"
[ "\$1" = disable ] || exit 1
shift
for u in "\$@"; do case "\$u" in -*) ;; *) rm -f "$state/enabled/\$u" ;; esac; done
if [ -s "$state/hang-putback" ]; then
  left=\$(cat "$state/hang-putback")
  if [ "\$left" -gt 0 ]; then
    echo \$((left - 1)) >"$state/hang-putback"
    hung=\$(( \$(cat "$state/putback-held" 2>/dev/null || echo 0) + 1 ))
    echo "\$hung" >"$state/putback-held"
    : >"$state/hanging-putback-\$hung"
    while [ -e "$state/hanging-putback-\$hung" ]; do sleep 0.05; done
  fi
fi
EOF
cat >"$work/bin/update-rc.d" <<EOF
#!/bin/bash
[ "\$(id -u)" -eq 0 ] || exit 1
echo "update-rc.d \$*" >>"$state/log"
EOF
# cp, mv and rm: the real command, held (or failing) at the moment a case names, once each: "backup"
# after the copy of the machine's policy file into the backup folder, "cpfail" that copy cut short as
# on a full disk, "putmv" before the put-back renames the file into place, "putrm" after the put-back
# removes a file. A Ctrl-C or TERM that reaches it ends it as it would end the real command.
for cmd in cp mv rm; do
  cat >"$work/bin/$cmd" <<WRAP
#!/bin/bash
trap 'exit 130' INT TERM HUP
state="$state" policy="$policy" backup_dir=/var/lib/orvane-desktop-setup
real=/bin/$cmd
last="\${@: -1}"
hold() { : >"\$state/hanging-\$1"; while [ -e "\$state/hanging-\$1" ]; do sleep 0.05; done; }
once() { [ -e "\$state/moment-\$1" ] && rm -f "\$state/moment-\$1"; }
case "$cmd" in
  cp)
    if [ "\$last" = "\$backup_dir/policy-rc.d.new" ]; then
      if once cpfail; then printf '#!/bin/sh\\n' >"\$last"; echo "cp: error writing '\$last': No space left on device" >&2; exit 1; fi
      if once backup; then "\$real" "\$@"; hold backup; exit 0; fi
    fi ;;
  mv)
    if [ "\$last" = "\$policy" ] && [ -e "\$state/install-done" ] && once putmv; then hold putmv; fi ;;
  rm)
    if [ -e "\$state/install-done" ]; then
      for a in "\$@"; do
        if { [ "\$a" = "\$policy" ] || [ "\$a" = "\$backup_dir/policy-rc.d" ]; } && once putrm; then
          "\$real" "\$@"; hold putrm; exit 0
        fi
      done
    fi ;;
esac
exec "\$real" "\$@"
WRAP
done

# sudo: the relay's client. Root never needs it.
cat >"$work/relay/sudo" <<EOF
#!$python
import json, os, signal, socket, sys
if os.getuid() == 0:
    sys.exit("sudo called by root")
s = socket.socket(socket.AF_UNIX)
s.connect("$work/sudo.sock")
socket.send_fds(s, [json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd()}).encode()], [0, 1, 2])
def relay(sig, frame):
    s.sendall(b"%d\n" % sig)
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, relay)
answer = b""
while not answer.endswith(b"\n"):
    chunk = s.recv(64)
    if not chunk: sys.exit("sudo: the relay went away")
    answer += chunk
code = int(answer)
if code < 0:
    signal.signal(-code, signal.SIG_DFL)
    os.kill(os.getpid(), -code)
sys.exit(code)
EOF
chmod 755 "$work/bin/"* "$work/relay/sudo"
# The message of a run without sudo names the user.
ln -s /usr/bin/id "$work/bin/id"

# The real sudo, for a user's run at a terminal: Debian 12's default rules (a terminal of sudo's own
# for each command, use_pty) and that user allowed everything, with the stand-ins first on its path.
# They replace the machine's rules in this test's mount namespace only.
cat >"$work/sudoers" <<EOF
Defaults env_reset
Defaults use_pty
Defaults secure_path="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin"
root ALL=(ALL:ALL) ALL
nobody ALL=(ALL:ALL) NOPASSWD: ALL
EOF
chmod 440 "$work/sudoers"
if [ -x /usr/bin/sudo ] && [ -e /etc/sudoers ]; then
  mount --bind "$work/sudoers" /etc/sudoers
fi

# Runs the step once: AS (root or user) MOMENTS ("none", or signals at moments, in order, such as
# "install:INT,putback:TERM": "install" halfway through the install, "after" once the package tool
# has installed everything, "putback" while the step puts things back; "install:SECOND" starts a
# second run of the same user there, "install:OTHER" one of the other user with a TMPDIR of its own;
# CTRLC a Ctrl-C typed at the step's terminal, a pty, at that moment) and SUDO:
# "relay" (the stand-in), "real" (the real sudo, /usr/bin/sudo) or "none" (no sudo on the path).
# LOCK_DIR, when set, is the folder of the set-up's lock instead of its own.
# Prints the step's exit code (negative: the signal that ended it).
cat >"$work/harness.py" <<'EOF'
import fcntl, json, os, signal, socket, subprocess, sys, termios, threading, time
work, state, as_user, moments, sudo = sys.argv[1], sys.argv[2], sys.argv[3] == "user", sys.argv[4], sys.argv[5]
moments = [] if moments == "none" else [tuple(m.split(":")) for m in moments.split(",")]
path = {"relay": f"{work}/relay:{work}/bin:/usr/bin:/bin", "real": f"{work}/bin:/usr/bin:/bin", "none": f"{work}/bin"}[sudo]
env = {"PATH": path, "TMPDIR": f"{work}/tmp", "LC_ALL": "C"}
if os.environ.get("LOCK_DIR"): env["LOCK_DIR"] = os.environ["LOCK_DIR"]
other_env = dict(env, TMPDIR=f"{work}/tmp-other")
# The calling script marks that it went on after the step.
step = ('set -euo pipefail; source "$1"; '
        'if [ -n "${LOCK_DIR:-}" ]; then OV_SETUP_LOCK_DIR=$LOCK_DIR OV_SETUP_LOCK=$LOCK_DIR/setup.lock; fi; '
        'install_packages openssh-server wrk; : >>"$2/caller/went-on-$EUID"')
argv = ["/bin/bash", "-c", step, "step", f"{work}/packages.sh", state]
# Where each moment stops, set before the step starts.
for moment, sig in moments:
    if moment == "install": open(f"{state}/hold" if sig in ("SECOND", "OTHER") else f"{state}/hang", "w").close()
    if moment == "after": open(f"{state}/hang-after", "w").close()
    if moment in ("backup", "cpfail", "putmv", "putrm"): open(f"{state}/moment-{moment}", "w").close()
putbacks = sum(1 for moment, _ in moments if moment == "putback")
if putbacks:
    with open(f"{state}/hang-putback", "w") as f: f.write(f"{putbacks}\n")
as_nobody = ["/usr/bin/setpriv", f"--reuid={65534}", f"--regid={65534}", "--clear-groups", "--"]
first_argv = as_nobody + argv if as_user else argv

# A terminal's Ctrl-C must be able to reach the step: one started in the background of a shell
# without job control inherits an ignored SIGINT, which a shell can then not trap.
signal.signal(signal.SIGINT, signal.SIG_DFL)
server = socket.socket(socket.AF_UNIX)
server.bind(f"{work}/sudo.sock")
os.chmod(f"{work}/sudo.sock", 0o666)
server.listen()
relayed = []  # what the relay ran as root, outside the step's session
def start(argv=first_argv, env=env, stderr=None):
    return subprocess.Popen(argv, env=env, cwd=f"{work}/tmp", start_new_session=True, stdin=subprocess.DEVNULL,
                            stderr=stderr)
first_err = open(f"{state}/stderr", "w")
at_terminal = any(sig == "CTRLC" for _, sig in moments)
if at_terminal:
    # As a person's terminal: a pty is the step's controlling terminal and all its standard streams;
    # what it writes there is kept as its error output.
    terminal, pty = os.openpty()
    child = subprocess.Popen(first_argv, env=env, cwd=f"{work}/tmp", start_new_session=True, stdin=pty, stdout=pty,
                             stderr=pty, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(pty)
    def keep_output():
        while True:
            try:
                data = os.read(terminal, 4096)
            except OSError:  # every end of the pty is closed
                return
            if not data: return
            first_err.write(data.decode(errors="replace").replace("\r\n", "\n"))
            first_err.flush()
    output_kept = threading.Thread(target=keep_output, daemon=True)
    output_kept.start()
else:
    child = start(stderr=first_err)
second = None  # a second run of the step, started while the first is inside its install

def serve(conn):
    with conn:
        msg, fds, _, _ = socket.recv_fds(conn, 65536, 3)
        pid, uid, gid = __import__("struct").unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        # Only the step's own processes (its session) may run commands as root.
        try:
            ours = os.getsid(pid) in [c.pid for c in (child, second) if c]
        except OSError:
            ours = False
        if not ours:
            conn.sendall(b"1\n")
            return
        req = json.loads(msg)
        with open(f"{state}/relayed", "a") as f: f.write(" ".join(req["argv"])[:60] + "\n")
        proc = subprocess.Popen(req["argv"], stdin=fds[0], stdout=fds[1], stderr=fds[2], cwd=req["cwd"], env=env,
                                start_new_session=True)
        relayed.append(proc)
        for fd in fds: os.close(fd)
        def signals():
            buf = b""
            while True:
                try:
                    chunk = conn.recv(64)
                except OSError:
                    return
                if not chunk: return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    try: proc.send_signal(int(line))
                    except ProcessLookupError: pass
        threading.Thread(target=signals, daemon=True).start()
        code = proc.wait()
        try:
            conn.sendall(b"%d\n" % code)
        except OSError:  # the caller was killed meanwhile
            pass

def accept():
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()

def session_left(leader=None):
    leaders = [leader] if leader else [c.pid for c in (child, second) if c]
    left = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.getsid(int(d)) in leaders: left.append(int(d))
            except OSError:
                pass
    return left

def said(path, text):
    try:
        with open(path) as f: return text in f.read()
    except OSError:
        return False

def wait_for(path, limit=60.0):
    # The calling shell may have ended already (a TERM ends it at once): the step's own processes
    # are what get to the moment.
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if not session_left() or time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True

hung = 0
for moment, sig in moments:
    if moment == "cpfail":
        continue
    if moment == "putback":
        hung += 1
        mark = f"{state}/hanging-putback-{hung}"
    elif moment in ("backup", "putmv", "putrm"):
        mark = f"{state}/hanging-{moment}"
    else:
        mark = f"{state}/hanging"
    if not wait_for(mark):
        os.killpg(child.pid, signal.SIGKILL)
        sys.exit(f"the step never got to the moment {moment}")
    if sig in ("SECOND", "OTHER"):
        # Another run of the step starts while this one is inside its install; it must wait for this
        # one to finish (a lock) before it looks at what runs left, say for whom it waits, then this
        # one goes on. The other user's run has a temporary folder of its own.
        second_as_user = as_user if sig == "SECOND" else not as_user
        second_err = f"{state}/second-stderr"
        with open(second_err, "w") as err:
            second = start(as_nobody + argv if second_as_user else argv, env if sig == "SECOND" else other_env, err)
        waiting = f"setup: waiting for another run of the set-up to finish installing (pid {child.pid}, user {'nobody' if as_user else 'root'}, started "
        end = time.monotonic() + 60
        while not said(second_err, waiting):
            if second.poll() is not None or time.monotonic() > end:
                os.remove(f"{state}/hold")
                child.wait(timeout=120)
                with open(second_err) as f: sys.stderr.write(f.read())
                sys.exit(f"the second run did not wait for the first, saying for whom (it ended with {second.poll()})")
            time.sleep(0.05)
        os.remove(f"{state}/hold")
        continue
    if sig == "CTRLC":
        # Typed at the terminal: the terminal, or a sudo that reads it, decides who gets it.
        os.write(terminal, b"\x03")
    else:
        # As a terminal's Ctrl-C (or a TERM to the whole job) reaches every process of the job.
        os.killpg(child.pid, getattr(signal, "SIG" + sig))
    # A process that took no notice of the signal (one that puts things back) goes on.
    if sig != "KILL" and mark != f"{state}/hanging":
        try: os.remove(mark)
        except FileNotFoundError: pass

try:
    code = child.wait(timeout=120)
    if second and second.wait(timeout=120) != 0:
        code = f"second:{second.returncode}"
    if second:
        with open(second_err) as f: sys.stderr.write(f.read())
except subprocess.TimeoutExpired:
    for c in (child, second):
        if c: os.killpg(c.pid, signal.SIGKILL)
    sys.exit("the step did not end")
# A TERM ends the calling shell at once while the step's own subshell still puts things back: the
# relay serves until the last process of the session has ended.
end = time.monotonic() + 60
while session_left():
    if time.monotonic() > end:
        sys.exit(f"processes of the step still running: {session_left()}")
    time.sleep(0.05)
# A command the relay ran is not in the step's session; one still running (a stand-in package tool
# that an interruption did not reach) would hold this harness's output open: it ends here.
for proc in relayed:
    try: os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError: pass
    proc.wait()
if at_terminal:
    output_kept.join(timeout=60)
    os.close(terminal)
first_err.close()
with open(f"{state}/stderr") as f: sys.stderr.write(f.read())
print(code)
EOF

describe() {  # the policy file: content, mode, owner and time, or "absent"
  if [ -e "$policy" ]; then echo "$(sha256sum <"$policy" | cut -c1-16) $(stat -c '%a %U:%G %Y' "$policy")"; else echo absent; fi
}

failures=0 cases=0
fail() { echo "FAILED ($case): $*"; failures=$((failures + 1)); }
run_step() {  # WHO MOMENTS [SUDO]: sets code to the step's exit code, or fails the case
  rm -f "$work/sudo.sock"
  code="$("$python" "$work/harness.py" "$work" "$state" "$1" "$2" "${3:-relay}")" || { fail "the harness"; return 1; }
}
as_nobody() { setpriv --reuid=$user --regid=$user --clear-groups -- "$@"; }
holder_pid=""
trap 'rm -rf "$work"; [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null' EXIT
# Each case: who runs it, the policy file before, the interruptions, and what is planted: at the
# lock's old path in /run/lock by another user (a FIFO, a link to where no file is, a lock held), or at
# its path in root's folder (a FIFO, a link: refused). A run killed outright is followed by a run with
# nothing interrupted, which puts back what the killed one left. A second run is of the same user, or
# (with the machine's own policy file) of the other user with a TMPDIR of its own and no /run/lock.
# Each old-path plant rides on the finished run of one policy file; the refused ones run once. So do
# the lock's folder and file as they may be found: another user's folder, one anyone may write, a link
# in its place (refused), no parent folder, /run read-only with neither, with the folder only
# (refused: each refusal names what failed) or with both (the run goes on and says what it could not
# write); a run with nothing to do (it takes no lock, so a link in the folder's place does not stop it,
# and asks no sudo), and a user's run with no sudo on the path (told what to do).
# A Ctrl-C typed during the install or while things are put back comes from the step's terminal; a
# user's run goes through the real sudo there, which gives it to the command it runs alone.
for who in ${WHO:-root user}; do
  for before in ${BEFORE:-none machine leftover}; do
    for interrupt in ${INTERRUPT:-none install:INT install:TERM putback:INT putback:INT,putback:INT \
                                 install:TERM,putback:INT install:KILL after:KILL install:SECOND install:OTHER \
                                 putrm:KILL putmv:INT backup:INT cpfail:FAIL putback:CTRLC install:CTRLC}; do
      # Only with the machine's own policy file is there a backup to copy and to rename back.
      case "$before:$interrupt" in
        machine:install:SECOND) [ -n "${INTERRUPT:-}" ] || continue ;;
        machine:*) ;;
        *:putmv:*|*:backup:*|*:cpfail:*|*:install:CTRLC) continue ;;
        *:install:OTHER) [ -n "${INTERRUPT:-}" ] || continue ;;
      esac
      plants=${PLANT:-}
      if [ -z "$plants" ]; then
        case "$before:$interrupt" in
          none:none) plants="old-fifo dir-other dir-0777 dir-link no-parent ro-run ro-dir ro-file nothing no-sudo" ;;
          machine:none) plants="old-held new-fifo new-link" ;;
          leftover:none) plants=old-link ;;
          *) plants=none ;;
        esac
      fi
     for plant in $plants; do
      # A refused run ends before any moment; only a user's run looks for sudo.
      case "$interrupt:$plant" in none:*|*:none|*:old-*) ;; *) continue ;; esac
      [ "$who:$plant" != root:no-sudo ] || continue
      case="$who, policy: $before, interrupted: $interrupt, planted: $plant"
      cases=$((cases + 1))
      rm -rf "$state" "$policy" "$backup_dir" "$lock_dir" "$old_lock" "$work/tmp-other" "$work/elsewhere"/*
      # The world-writable /run/lock; with another user's run, none (the lock once fell back to each
      # caller's TMPDIR then).
      if [ "$interrupt" = install:OTHER ]; then rmdir /run/lock; elif [ ! -d /run/lock ]; then mkdir -m 1777 /run/lock; fi
      case "$plant" in
        old-fifo) as_nobody mkfifo "$old_lock" ;;
        old-link) as_nobody ln -s "$work/elsewhere/planted" "$old_lock" ;;
        old-held)
          coproc HOLDER { exec setpriv --reuid=$user --regid=$user --clear-groups -- \
                            flock --no-fork "$old_lock" sh -c 'echo held; exec sleep 600'; }
          holder_pid=$HOLDER_PID
          read -r -u "${HOLDER[0]}" _ || fail "another user could not take the old lock"
          ;;
        new-fifo) mkdir -m 755 "$lock_dir" && mkfifo -m 600 "$lock" ;;
        new-link) mkdir -m 755 "$lock_dir" && ln -s "$work/elsewhere/planted" "$lock" ;;
        dir-other) mkdir -m 755 "$lock_dir" && chown $user:$user "$lock_dir" ;;
        dir-0777) mkdir -m 777 "$lock_dir" ;;
        dir-link|nothing) ln -s "$work/elsewhere" "$lock_dir" ;;
        ro-dir) mkdir -m 755 "$lock_dir" ;;
        ro-file) mkdir -m 755 "$lock_dir" && (umask 077 && : >"$lock") ;;
      esac
      mkdir -p "$state/installed" "$state/enabled" "$state/started"
      [ "$plant" != nothing ] || touch "$state/installed/openssh-server" "$state/installed/wrk"
      touch "$state/log"
      chmod -R 755 "$state"
      mkdir -m 777 "$state/caller"
      # The temporary folders as /tmp is: anyone may write, only the owner may remove.
      rm -rf "$work/tmp" && mkdir "$work/tmp" "$work/tmp-other" && chmod 1777 "$work/tmp" "$work/tmp-other"
      case "$before" in
        machine)
          printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' >"$policy"
          chmod 750 "$policy"
          chown root:adm "$policy"
          touch -d '2024-01-02 03:04:05' "$policy"
          ;;
        leftover)
          printf '#!/bin/sh\n%s\nexit 101\n' "# Left by orvane-desktop's set-up while it installs a server: no service starts." >"$policy"
          chmod 755 "$policy"
          ;;
      esac
      was="$(describe)"
      [ "$before" = leftover ] && was=absent
      sudo=relay
      [ "$plant" != no-sudo ] || sudo=none
      if [ "$who" = user ] && [[ "$interrupt" == *CTRLC ]]; then
        [ -x /usr/bin/sudo ] || { fail "sudo is not installed (scripts/test.sh installs it)"; continue; }
        sudo=real
      fi
      lock_dir_knob=""
      [ "$plant" != no-parent ] || lock_dir_knob=/run/absent/orvane-desktop-setup
      case "$plant" in ro-*) mount -o remount,ro /run ;; esac
      LOCK_DIR=$lock_dir_knob run_step "$who" "$interrupt" "$sudo" || { mount -o remount,rw /run; continue; }
      mount -o remount,rw /run
      case "$plant:$interrupt" in
        new-*|dir-*|no-parent:*|ro-run:*|ro-dir:*|no-sudo:*) want=1 ;;
        *:none|*SECOND*|*OTHER*) want=0 ;;
        *:cpfail:*) want=1 ;;
        # TERM ends the calling shell at once; Ctrl-C waits for the step, which ends by its first.
        *TERM*) want=-15 ;;
        *INT*|*CTRLC*) want=-2 ;;
        *KILL*) want=-9 ;;
      esac
      [ "$code" = "$want" ] || fail "the step ended with $code, not $want"
      if [ "$want" = 0 ]; then
        compgen -G "$state/caller/went-on-*" >/dev/null || fail "the calling script did not go on after the step"
      else
        ! compgen -G "$state/caller/went-on-*" >/dev/null || fail "the calling script went on after an interrupted step"
      fi
      if [ "$want" = -9 ]; then
        # Killed outright: nothing was put back. The next run, which has nothing left to install
        # after "after", puts it back first.
        rm -f "$state/hang" "$state/hang-after" "$state/hanging" "$state"/caller/went-on-* "$state"/hanging-*
        run_step "$who" none || continue
        [ "$code" = 0 ] || fail "the run after the killed one ended with $code"
        compgen -G "$state/caller/went-on-*" >/dev/null || fail "the calling script did not go on after the run after the killed one"
      fi
      now="$(describe)"
      [ "$now" = "$was" ] || fail "the policy file was '$was' and is '$now'"
      left=("$backup_dir"/*)
      [ ${#left[@]} -eq 0 ] || fail "left in $backup_dir: ${left[*]}"
      [ ! -e "$backup_dir" ] || fail "left the folder $backup_dir"
      [ ! -e "$policy.orvane-setup" ] || fail "left $policy.orvane-setup"
      left=("$state/enabled"/*)
      [ ${#left[@]} -eq 0 ] || fail "left enabled: ${left[*]##*/}"
      left=("$state/started"/*)
      [ ${#left[@]} -eq 0 ] || fail "a service start was let through"
      left=("$work/tmp"/* "$work/tmp-other"/*)
      [ ${#left[@]} -eq 0 ] || fail "left in the temporary folders: ${left[*]}"
      made=("$work/elsewhere"/*)
      [ ${#made[@]} -eq 0 ] || fail "a file was made where a planted link points"
      case "$plant" in
        old-fifo) [ -p "$old_lock" ] || fail "the FIFO at the old path is gone" ;;
        old-link) [ "$(readlink "$old_lock")" = "$work/elsewhere/planted" ] || fail "the planted link is not as it was" ;;
        old-held)
          kill "$holder_pid"
          wait "$holder_pid" 2>/dev/null || true
          holder_pid=""
          # Nor can another user take the lock itself.
          [ -f "$lock" ] || fail "the lock is not at $lock"
          if as_nobody flock -n "$lock" true 2>/dev/null; then fail "another user could take the set-up's lock"; fi
          ;;
        new-*|dir-*|no-parent|ro-run|ro-dir|no-sudo|nothing)
          folder_refused="setup: $lock_dir, the folder of the set-up's lock, must be a folder of root's that no one else may write;"
          case "$plant" in
            new-fifo) [ -p "$lock" ] || fail "the FIFO at the lock's path is gone" ;;
            new-link) [ "$(readlink "$lock")" = "$work/elsewhere/planted" ] || fail "the link at the lock's path is not as it was" ;;
            dir-other) [ "$(stat -c %U "$lock_dir")" = nobody ] && [ ! -e "$lock" ] || fail "the other user's folder is not as it was" ;;
            dir-0777) [ "$(stat -c %a "$lock_dir")" = 777 ] && [ ! -e "$lock" ] || fail "the folder anyone may write is not as it was" ;;
            ro-dir) [ ! -e "$lock" ] || fail "$lock was made" ;;
            dir-link|nothing) [ "$(readlink "$lock_dir")" = "$work/elsewhere" ] || fail "the link in the folder's place is not as it was" ;;
            *) [ ! -e "$lock_dir" ] || fail "$lock_dir was made" ;;
          esac
          case "$plant" in
            new-*) said="setup: the set-up's lock $lock is not a regular file, so it is not used (remove it, then run again)" ;;
            dir-other) said="$folder_refused it belongs to nobody (remove it, then run again)" ;;
            dir-0777) said="$folder_refused others may write it (mode 0777) (remove it, then run again)" ;;
            dir-link) said="$folder_refused it is a link (remove it, then run again)" ;;
            no-parent) said="setup: could not make /run/absent/orvane-desktop-setup, the folder of the set-up's lock: No such file or directory" ;;
            ro-run) said="setup: could not make $lock_dir, the folder of the set-up's lock: Read-only file system" ;;
            ro-dir) said="setup: could not make the set-up's lock $lock: Read-only file system" ;;
            no-sudo) said="setup: installing packages needs root, and sudo is not installed: run this as root, or install sudo and be allowed to use it, then run this again. As root: apt-get install sudo, then adduser nobody sudo, and nobody logs in again" ;;
            nothing) said="" ;;
          esac
          if [ -z "$said" ]; then
            [ ! -s "$state/stderr" ] || fail "a run with nothing to do said: $(cat "$state/stderr")"
            [ ! -e "$state/relayed" ] || fail "a run with nothing to do asked sudo for: $(cat "$state/relayed")"
          elif [ "$(cat "$state/stderr")" != "$said" ]; then
            fail "the refusal did not say why: $(cat "$state/stderr")"
          fi
          ! grep -q '^apt-get' "$state/log" || fail "the package tool ran though the step was refused"
          continue
          ;;
        ro-file)
          # The lock was held; only who holds it could not be written.
          grep -qxF "setup: could not write who holds the set-up's lock into $lock (Read-only file system); a run that waits for this one cannot say for whom" "$state/stderr" ||
            fail "the run did not say what it could not write: $(cat "$state/stderr")"
          ! grep -q "cannot create" "$state/stderr" || fail "a raw error was shown: $(cat "$state/stderr")"
          ;;
      esac
      # Ended before the install (while the backup was written): nothing was installed.
      case "$interrupt" in cpfail:*|backup:*) continue ;; esac
      [ "$(cat "$state/frontend" 2>/dev/null)" = noninteractive ] || fail "apt-get ran without DEBIAN_FRONTEND=noninteractive"
      grep -q '^apt-get install .*openssh-server.*wrk' "$state/log" || fail "apt-get did not install both packages: $(cat "$state/log")"
     done
    done
  done
done
if [ "$failures" -ne 0 ]; then
  echo "install-packages: $failures failure(s) in $cases cases"
  exit 1
fi
echo "install-packages: all $cases cases as they should be"
