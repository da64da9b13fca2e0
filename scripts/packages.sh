# The Debian packages each command needs, and their installation (sourced by the scripts).
#   BUILD_PACKAGES    building build/ (scripts/setup.sh, so scripts/run.sh too): compilers, libraries,
#                     the test libraries (build/ builds the suites) and the tools the build runs
#   RUN_PACKAGES      running the program from a build: links and folders opened through xdg-open,
#                     the Secret Service that keeps passwords and tokens
#   TEST_PACKAGES     what the suites and benchmarks start (scripts/test.sh, scripts/test-sanitized.sh)
#   PACKAGE_TEST_PACKAGES  the package's own checks (scripts/test-package.sh)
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
  libsqlite3-dev libssl-dev libssh2-1-dev zlib1g-dev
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

# put_back_policy SUDO PACKAGE...: puts the policy file as it was before a run of the set-up: its
# backup back (copied beside the file, then renamed over it, so it is whole at every moment; the backup
# goes only once it is back), or the set-up's own file away when there is no backup. Then disables the
# services of the server packages that run installed. Returns 1 when the file could not be put back.
put_back_policy() {
  local sudo=$1 backup="$OV_POLICY_BACKUP_DIR/policy-rc.d" failed=0 p q
  shift
  if [ -e "$backup" ] || [ -L "$backup" ]; then
    { $sudo cp -a "$backup" "$OV_POLICY.orvane-setup" && $sudo mv -f "$OV_POLICY.orvane-setup" "$OV_POLICY" &&
      $sudo rm -f "$backup"; } || failed=1
  elif [ -f "$OV_POLICY" ] && grep -qxF "$OV_POLICY_MARKER" "$OV_POLICY" 2>/dev/null; then
    $sudo rm -f "$OV_POLICY" || failed=1
  fi
  # A copy a stopped run was writing.
  if [ -e "$OV_POLICY.orvane-setup" ]; then $sudo rm -f "$OV_POLICY.orvane-setup" || failed=1; fi
  if [ "$failed" = 1 ]; then
    echo "setup: could not put $OV_POLICY back as it was; it may still refuse every service start (the next run tries again)" >&2
    return 1
  fi
  # The package enabled its services for the next boot: disabled again (works without a running
  # systemd too); sysvinit links likewise. Also after an interrupted install, which may have got as
  # far as enabling them.
  for p in "$@"; do
    for q in $(quiet_services_of "$p"); do
      if command -v systemctl >/dev/null; then $sudo systemctl disable --quiet "$q" 2>/dev/null || true; fi
    done
    if command -v update-rc.d >/dev/null && [ "$p" = openssh-server ] && [ -e /etc/init.d/ssh ]; then
      $sudo update-rc.d ssh disable >/dev/null 2>&1 || true
    fi
  done
}

# install_packages NAME...: installs the missing ones (idempotent). A package of
# QUIET_SERVICE_PACKAGES is installed with service starts refused (policy-rc.d) and its services
# disabled afterwards, so no server runs or comes up at boot that did not before. Every run first
# puts back what an earlier run killed outright left, also a run with nothing to install.
install_packages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  local missing=() p
  if [ -e "$OV_POLICY_BACKUP_DIR/policy-rc.d" ] || [ -L "$OV_POLICY_BACKUP_DIR/policy-rc.d" ] ||
     [ -e "$OV_POLICY.orvane-setup" ] || { [ -f "$OV_POLICY" ] && grep -qxF "$OV_POLICY_MARKER" "$OV_POLICY" 2>/dev/null; }; then
    # That run was installing a server package: the ones present now are its.
    local present=()
    for p in "${QUIET_SERVICE_PACKAGES[@]}"; do
      dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv "not-installed" && present+=("$p")
    done
    echo "setup: putting back $OV_POLICY as it was before an earlier run that was stopped" >&2
    put_back_policy "$sudo" ${present[@]+"${present[@]}"} || return 1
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
      put_back_policy "$sudo" "${quiet[@]}" || true
      putting_back=0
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
