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

# install_packages NAME...: installs the missing ones (idempotent). A package of
# QUIET_SERVICE_PACKAGES is installed with service starts refused (policy-rc.d) and its services
# disabled afterwards, so no server runs or comes up at boot that did not before.
install_packages() {
  local missing=() p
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
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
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
  # TERM, a closed terminal), the policy file is as it was before and the services are disabled.
  (
    set -e
    policy=/usr/sbin/policy-rc.d
    marker="# Left by orvane-desktop's set-up while it installs a server: no service starts."
    backup="" touched=0 finished=0
    put_back() {
      trap '' INT TERM HUP
      [ "$finished" = 0 ] || return 0
      finished=1
      local failed=0
      if [ "$touched" = 1 ]; then
        if [ -n "$backup" ]; then
          $sudo cp -p "$backup/policy-rc.d" "$policy" || failed=1
        else
          $sudo rm -f "$policy" || failed=1
        fi
      fi
      if [ -n "$backup" ]; then $sudo rm -rf "$backup" || true; fi
      [ "$failed" = 0 ] || echo "setup: could not put $policy back as it was; it may still refuse every service start" >&2
      # The package enabled its services for the next boot: disabled again (works without a running
      # systemd too); sysvinit links likewise. Also after an interrupted install, which may have got
      # as far as enabling them.
      local p q
      for p in "${quiet[@]}"; do
        for q in $(quiet_services_of "$p"); do
          if command -v systemctl >/dev/null; then $sudo systemctl disable --quiet "$q" 2>/dev/null || true; fi
        done
        if command -v update-rc.d >/dev/null && [ "$p" = openssh-server ] && [ -e /etc/init.d/ssh ]; then
          $sudo update-rc.d ssh disable >/dev/null 2>&1 || true
        fi
      done
    }
    # A signal ends the subshell by the same signal once all is back, so the caller sees it too.
    on_signal() { put_back; trap - "$1"; kill -s "$1" "$BASHPID"; }
    trap put_back EXIT
    trap 'on_signal INT' INT
    trap 'on_signal TERM' TERM
    trap 'on_signal HUP' HUP
    # invoke-rc.d and deb-systemd-invoke ask the policy file; 101 refuses every start. One that is
    # there already is kept aside, root's own, and put back; one with the marker was left by a run
    # that was killed outright, and goes like one of our own.
    if [ -e "$policy" ] && ! grep -qxF "$marker" "$policy" 2>/dev/null; then
      backup="$($sudo mktemp -d)"
      $sudo cp -p "$policy" "$backup/policy-rc.d"
    fi
    touched=1
    printf '#!/bin/sh\n%s\nexit 101\n' "$marker" | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  )
}
