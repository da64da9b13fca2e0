# The Debian packages each command needs, and their installation (sourced by the scripts).
#   BUILD_PACKAGES    building build/ (scripts/setup.sh, so scripts/run.sh too): compilers, libraries,
#                     the test libraries (build/ builds the suites) and the tools the build runs
#   RUN_PACKAGES      running the program from a build: links and folders opened through xdg-open,
#                     the Secret Service that keeps passwords and tokens
#   TEST_PACKAGES     what the suites and benchmarks start (scripts/test.sh, scripts/test-sanitized.sh)
#   PACKAGE_TEST_PACKAGES  the package's own checks (scripts/test-package.sh; scripts/test.sh installs them
#                     too, since the check of these lists judges every list)
#   CHECK_PACKAGES    the repository checks (scripts/check-*.sh), which CI runs before anything else
# They are Debian 12 (bookworm) packages: another release lacks some of them (the Boost 1.81 ones).
# tests/scripts/package_lists_test.sh checks that each program the scripts, the build and the tests
# run comes from the list of the command that runs it.
# No list starts a system service: a server the tests need (sshd) is installed with its service
# neither started nor enabled, and the tests run their own copy on a free port.

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git mold
  libboost1.81-dev libboost-url1.81-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev libssh-dev zlib1g-dev
  libpugixml-dev libzip-dev libcurl4-openssl-dev libicu-dev libsecret-1-dev libglib2.0-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev
  # The suites and benchmarks are built with the rest; the test build's update key is made by minisign.
  libgtest-dev libgmock-dev libbenchmark-dev minisign
  # The app icon's PNG sizes are drawn from its SVG at build time.
  librsvg2-bin
  # CPack's Debian package (scripts/package.sh) reads each program's type with file.
  file
)

RUN_PACKAGES=(
  xdg-utils gnome-keyring
)

TEST_PACKAGES=(
  # Window tests: a private X server, a window manager, clicks and typing, window properties, screenshots.
  xvfb openbox xdotool x11-utils imagemagick
  # Private session buses, the Secret Service and its prompts, the tray and file-manager stand-ins.
  dbus dbus-x11 libsecret-tools python3-dbus python3-gi
  # SSH tests run their own sshd on a free port; keys; test certificates.
  openssh-server openssh-client openssl
  # The drag-and-drop tests start a real browser.
  chromium
  # Benchmarks compare against these; a window test posts to the JSON-RPC server with curl.
  wrk aria2 curl
  # The restart window test runs under a CPU load.
  stress-ng
  # The desktop-entry script's test checks the entries it writes.
  desktop-file-utils
  # The set-up's test runs a user's install through the real sudo at a terminal.
  sudo
)

PACKAGE_TEST_PACKAGES=(
  lintian desktop-file-utils appstream libglib2.0-bin hicolor-icon-theme gir1.2-gtk-3.0 python3-gi binutils
)

CHECK_PACKAGES=(
  python3
)

# Services of packages this run installs (not of ones already there) that must not run or start at boot.
QUIET_SERVICE_PACKAGES=(openssh-server)
quiet_services_of() {
  case "$1" in
    openssh-server) echo "ssh.service ssh.socket" ;;
  esac
}

# The policy file that invoke-rc.d and deb-systemd-invoke ask before starting a service, the marker
# line of the one the set-up writes, and the fixed root-owned folder where the machine's own waits
# meanwhile: a run killed outright (SIGKILL, power loss) leaves it there for the next run to put back.
OV_POLICY=/usr/sbin/policy-rc.d
OV_POLICY_MARKER="# Left by orvane-desktop's set-up while it installs a server: no service starts."
OV_POLICY_BACKUP_DIR=/var/lib/orvane-desktop-setup

# put_back_policy SUDO PACKAGE...: puts the machine as it was before a run of the set-up. First the
# services of the server packages that run installed are disabled (they were enabled by the package
# for the next boot; while the set-up's policy file is still there nothing can start them meanwhile),
# then the policy file's backup goes back (copied beside the file, then renamed over it, so it is
# whole at every moment; the backup goes only once it is back), or the set-up's own file away when
# there is no backup, and a copy a stopped run was writing goes. In that order, a run killed at any
# moment leaves either something the next run sees and repairs, or nothing to repair; the backup
# folder, the set-up's own, goes too once it is empty. It all runs in a shell that ignores Ctrl-C, TERM
# and a closed terminal, so a signal cannot stop a file command halfway; its parent notes the first
# such signal and, once all is back, ends by it. Through sudo with a terminal of its own (use_pty) a
# Ctrl-C reaches these shells alone, so sudo's own end is how the caller learns of it.
# Returns 0 when all is back, 1 when the file could not be put back, 128 + the signal's number when
# a signal came meanwhile (put back or not, then; a failure is reported here either way).
put_back_policy() {
  local sudo=$1 quiet="" p q
  shift
  for p in "$@"; do
    for q in $(quiet_services_of "$p"); do quiet="$quiet $q"; done
    [ "$p" != openssh-server ] || quiet="$quiet sysv:ssh"
  done
  # shellcheck disable=SC2016
  $sudo /bin/sh -c '
    policy=$1 backup_dir=$2 marker=$3
    shift 3
    got=""
    on() { [ -n "$got" ] || got=$1; }
    trap "on INT" INT
    trap "on TERM" TERM
    trap "on HUP" HUP
    # A subshell resets the traps above before it can ignore the signals: one that comes in between
    # ends it before it has done anything, and it runs again.
    while :; do
      (
        trap "" INT TERM HUP
        for unit in "$@"; do
          case "$unit" in
            sysv:*)
              if command -v update-rc.d >/dev/null && [ -e "/etc/init.d/${unit#sysv:}" ]; then
                update-rc.d "${unit#sysv:}" disable >/dev/null 2>&1 || true
              fi ;;
            *) if command -v systemctl >/dev/null; then systemctl disable --quiet "$unit" 2>/dev/null || true; fi ;;
          esac
        done
        failed=0
        if [ -e "$backup_dir/policy-rc.d" ] || [ -L "$backup_dir/policy-rc.d" ]; then
          { cp -a "$backup_dir/policy-rc.d" "$policy.orvane-setup" && mv -f "$policy.orvane-setup" "$policy" &&
            rm -f "$backup_dir/policy-rc.d"; } || failed=1
        elif [ -f "$policy" ] && grep -qxF "$marker" "$policy" 2>/dev/null; then
          rm -f "$policy" || failed=1
        fi
        if [ -e "$policy.orvane-setup" ]; then rm -f "$policy.orvane-setup" || failed=1; fi
        if [ -e "$backup_dir/policy-rc.d.new" ]; then rm -f "$backup_dir/policy-rc.d.new" || failed=1; fi
        if [ -d "$backup_dir" ] && [ ! -L "$backup_dir" ]; then rmdir "$backup_dir" 2>/dev/null || true; fi
        exit "$failed"
      ) && failed=0 || failed=$?
      [ "$failed" -gt 128 ] && [ -n "$got" ] || break
    done
    if [ "$failed" != 0 ]; then
      echo "setup: could not put $policy back as it was; it may still refuse every service start (the next run tries again)" >&2
    fi
    if [ -n "$got" ]; then
      trap - "$got"
      kill -s "$got" $$
    fi
    [ "$failed" = 0 ]
  ' put-back "$OV_POLICY" "$OV_POLICY_BACKUP_DIR" "$OV_POLICY_MARKER" $quiet
}

# The signal (HUP, INT or TERM) an exit status says a command ended by, if any.
signal_of_status() {
  case "$1" in
    129) echo HUP ;;
    130) echo INT ;;
    143) echo TERM ;;
  esac
}

# What a run leaves while it installs a server package: the policy file's backup, a copy of it being
# written, the backup folder (emptied, a run killed before it went), the set-up's own policy file or a
# copy of it being written.
policy_left_by_a_run() {
  [ -e "$OV_POLICY_BACKUP_DIR/policy-rc.d" ] || [ -L "$OV_POLICY_BACKUP_DIR/policy-rc.d" ] ||
    [ -e "$OV_POLICY_BACKUP_DIR" ] || [ -e "$OV_POLICY.orvane-setup" ] ||
    { [ -f "$OV_POLICY" ] && grep -qxF "$OV_POLICY_MARKER" "$OV_POLICY" 2>/dev/null; }
}

# Runs of the set-up take turns (two scripts started at once, or on one machine by two jobs): each
# holds this lock for the whole installing step, so what the step finds left by a run belongs to a run
# that is gone. It lives in a folder only root may write, and root takes it (a user's run through sudo,
# which installing needs anyway), so root's and users' runs share it whatever their TMPDIR, and no other
# user can create, replace or hold it (the file is root's alone: nobody else can even open it). What is
# at its path must be a regular file: a link or anything else is refused, never followed or opened.
# The holder is a small root process that keeps the lock while the step's end of a pipe to it is open,
# so the kernel lets go of it however the step ends; once it holds the lock it ignores Ctrl-C, TERM
# and a closed terminal, so the lock is held while the step still puts things back. It writes who
# holds it into the file, and a run that finds it held says for whom it waits.
OV_SETUP_LOCK_DIR=/run/orvane-desktop-setup
OV_SETUP_LOCK=$OV_SETUP_LOCK_DIR/setup.lock
# shellcheck disable=SC2016
OV_SETUP_LOCK_TAKER='
  dir=$1 lock=$2 holder="pid $3, user $4, started $5"
  umask 077
  # What could not be made is said with the system'"'"'s own reason (a missing parent folder, a
  # read-only file system); one made meanwhile by another run is fine.
  if [ ! -e "$dir" ] && [ ! -L "$dir" ] && ! why=$(mkdir -m 755 "$dir" 2>&1) && [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
    echo "setup: could not make $dir, the folder of the set-up'"'"'s lock: ${why##*: }" >&2
    exit 1
  fi
  why=""
  if [ -L "$dir" ]; then
    why="it is a link"
  elif [ ! -d "$dir" ]; then
    why="it is not a folder"
  elif ! owner_mode=$(stat -c "%u 0%a %U" "$dir" 2>&1); then
    why="it cannot be looked at (${owner_mode##*: })"
  else
    set -- $owner_mode
    if [ "$1" != 0 ]; then
      why="it belongs to $3"
    elif [ $(( $2 & 022 )) -ne 0 ]; then
      why="others may write it (mode $2)"
    fi
  fi
  if [ -n "$why" ]; then
    echo "setup: $dir, the folder of the set-up'"'"'s lock, must be a folder of root'"'"'s that no one else may write; $why (remove it, then run again)" >&2
    exit 1
  fi
  # Made, never opened over something else: with noclobber the shell creates it exclusively.
  if [ ! -e "$lock" ] && [ ! -L "$lock" ] && ! why=$( (set -C; : >"$lock") 2>&1 ) && [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
    echo "setup: could not make the set-up'"'"'s lock $lock: ${why##*: }" >&2
    exit 1
  fi
  if [ -L "$lock" ] || [ ! -f "$lock" ]; then
    echo "setup: the set-up'"'"'s lock $lock is not a regular file, so it is not used (remove it, then run again)" >&2
    exit 1
  fi
  exec 9<"$lock" || exit 1
  if ! flock -n 9; then
    other=$(cat "$lock" 2>/dev/null)
    echo "setup: waiting for another run of the set-up to finish installing (${other:-its run has not said who it is yet})" >&2
    flock 9 || exit 1
  fi
  # Held, it stays held while the step runs, whatever signal comes; one that comes while it waits ends it.
  trap "" INT TERM HUP
  # Held all the same when who holds it cannot be written (a read-only file system).
  if ! why=$( (echo "$holder" >"$lock") 2>&1 ); then
    echo "setup: could not write who holds the set-up'"'"'s lock into $lock (${why##*: }); a run that waits for this one cannot say for whom" >&2
  fi
  echo locked
  # Holds the lock until the step closes its end of the pipe.
  while read -r _; do :; done
'
take_setup_lock() {
  local sudo=$1 answer="" user=root started from to
  [ "$EUID" -eq 0 ] || user="$(id -un 2>/dev/null || echo "$EUID")"
  printf -v started '%(%F %T)T' -1
  coproc OV_SETUP_LOCK_HOLDER {
    exec $sudo /bin/sh -c "$OV_SETUP_LOCK_TAKER" take-lock "$OV_SETUP_LOCK_DIR" "$OV_SETUP_LOCK" "$$" "$user" "$started"
  }
  ov_setup_lock_pid=$OV_SETUP_LOCK_HOLDER_PID
  # A coprocess's own descriptors are closed in subshells: the step's subshells (its put-back) keep
  # the lock through copies.
  from=${OV_SETUP_LOCK_HOLDER[0]} to=${OV_SETUP_LOCK_HOLDER[1]}
  exec {ov_setup_lock_fd}>&"$to" {ov_setup_lock_answer}<&"$from"
  exec {to}>&- {from}<&-
  read -r -u "$ov_setup_lock_answer" answer || true
  exec {ov_setup_lock_answer}<&-
  [ "$answer" = locked ] || { wait "$ov_setup_lock_pid" 2>/dev/null || true; return 1; }
}

# Lets go of the lock and waits until it is gone.
let_go_of_setup_lock() {
  exec {ov_setup_lock_fd}>&-
  wait "$ov_setup_lock_pid" 2>/dev/null || true
}

# Whether the installing step has anything to do: a package missing, or something a run left.
install_needed() {
  local p
  policy_left_by_a_run && return 0
  for p in "$@"; do
    [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *"install ok installed"* ]] || return 0
  done
  return 1
}

install_packages() {
  # With nothing to do, no lock is taken (nor sudo asked for); otherwise what the step finds is
  # looked at again under the lock. A subshell holds the lock, so it is let go when the step ends,
  # whichever way.
  install_needed "$@" || return 0
  if [ "$EUID" -ne 0 ] && ! command -v sudo >/dev/null; then
    local name
    name=$(id -un 2>/dev/null) || name=$EUID
    echo "setup: installing packages needs root, and sudo is not installed: run this as root, or install sudo and be allowed to use it, then run this again. As root: apt-get install sudo, then adduser $name sudo, and $name logs in again" >&2
    return 1
  fi
  # The status is taken with errexit off around the subshell, never by "||", which would switch the
  # caller's errexit off inside it; inside, it is as the caller had it.
  local status errexit=+e signal
  [[ $- != *e* ]] || errexit=-e
  set +e
  (
    set "$errexit"
    sudo=""
    [ "$EUID" -eq 0 ] || sudo=sudo
    take_setup_lock "$sudo" || exit 1
    # Done or failed, the lock is gone when the step returns (a signal ends the holder's pipe).
    trap let_go_of_setup_lock EXIT
    install_packages_locked "$@"
  )
  status=$?
  set "$errexit"
  # Ended by Ctrl-C, TERM or a closed terminal: so is the caller, as if it had got the signal itself
  # (through sudo with a terminal of its own only the commands sudo runs get it).
  signal=$(signal_of_status "$status")
  [ -z "$signal" ] || kill -s "$signal" "$BASHPID"
  return "$status"
}

install_packages_locked() {
  local sudo=""
  [ "$EUID" -eq 0 ] || sudo=sudo
  local missing=() p
  if policy_left_by_a_run; then
    # That run was installing a server package: the ones present now are its.
    local present=()
    for p in "${QUIET_SERVICE_PACKAGES[@]}"; do
      dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv "not-installed" && present+=("$p")
    done
    echo "setup: putting back $OV_POLICY as it was before an earlier run that was stopped" >&2
    # A signal that came meanwhile ends the step (the status says which).
    put_back_policy "$sudo" ${present[@]+"${present[@]}"} || return
  fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local release
  release="$(. /etc/os-release 2>/dev/null && echo "${ID:-}:${VERSION_ID:-}:${PRETTY_NAME:-}")" || release="::another system"
  case "$release" in
    debian:12:*) ;;
    *) echo "setup: the package lists are for Debian 12 (bookworm), this is ${release#*:*:}: apt may not find some" >&2 ;;
  esac
  echo "setup: installing ${missing[*]}" >&2
  local quiet=() q
  for p in "${missing[@]}"; do
    for q in "${QUIET_SERVICE_PACKAGES[@]}"; do [ "$p" = "$q" ] && quiet+=("$p"); done
  done
  $sudo apt-get update -qq
  # sudo drops the caller's environment: the variable goes through env on its far side.
  if [ ${#quiet[@]} -eq 0 ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    return
  fi
  # A subshell of its own, so its traps are its own: whichever way it ends (done, failed, Ctrl-C,
  # TERM, a closed terminal), the policy file is as it was before and the services are disabled. A
  # signal that comes while it puts things back waits until they are back; the subshell then ends by
  # the first signal it got, so the caller stops too.
  (
    set -e
    finished=0 putting_back=0 pending=""
    put_back() {
      [ "$finished" = 0 ] || return 0
      finished=1 putting_back=1
      local status=0
      put_back_policy "$sudo" "${quiet[@]}" || status=$?
      putting_back=0
      # Through sudo with a terminal of its own, the put-back alone got the signal.
      [ -n "$pending" ] || pending=$(signal_of_status "$status")
      if [ -n "$pending" ]; then
        trap - EXIT "$pending"
        kill -s "$pending" "$BASHPID"
      fi
    }
    on_signal() {
      [ -n "$pending" ] || pending=$1
      [ "$putting_back" = 1 ] || put_back
    }
    trap put_back EXIT
    trap 'on_signal INT' INT
    trap 'on_signal TERM' TERM
    trap 'on_signal HUP' HUP
    # 101 refuses every start. The machine's own file is first copied to the fixed folder (renamed
    # into place once whole), then the set-up's file is renamed over it.
    # A copy cut short (a full disk) is removed by the put-back.
    if [ -e "$OV_POLICY" ] || [ -L "$OV_POLICY" ]; then
      $sudo mkdir -p -m 755 "$OV_POLICY_BACKUP_DIR"
      $sudo cp -a "$OV_POLICY" "$OV_POLICY_BACKUP_DIR/policy-rc.d.new"
      $sudo mv -f "$OV_POLICY_BACKUP_DIR/policy-rc.d.new" "$OV_POLICY_BACKUP_DIR/policy-rc.d"
    fi
    printf '#!/bin/sh\n%s\nexit 101\n' "$OV_POLICY_MARKER" | $sudo tee "$OV_POLICY.orvane-setup" >/dev/null
    $sudo chmod 755 "$OV_POLICY.orvane-setup"
    $sudo mv -f "$OV_POLICY.orvane-setup" "$OV_POLICY"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  )
}
