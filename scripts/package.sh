#!/usr/bin/env bash
# Builds the Debian package orvane-desktop_<version>_amd64.deb: the program, the stand-in daemon and the
# drag-and-drop helper (no tests, no benchmarks) in a folder of their own, then CPack.
# They are built as CI builds build/, the tree whose suites CI runs: RelWithDebInfo (-O2, as Debian
# builds its packages) with line tables only (CPack strips them), Debian's usual hardening. So the
# programs packed here are byte for byte those of a package made from CI's build/ at the same commit
# (but for the build ID, which the build folder's path reaches through the debug information);
# scripts/test-package.sh compares them.
# An existing build folder (PACKAGE_BUILD_DIR=build: the test tree) is built and packed as it is
# configured, with the hardening switched on.
# The package is left in the top folder; its path is the last line printed. PACKAGE_BUILD_DIR sets the
# folder (default build-package/), JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-jobs.sh
BUILD_DIR="${PACKAGE_BUILD_DIR:-build-package}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvane-ccache}"
# Debian's usual hardening (fortified calls, stack protector, stack-clash and control-flow protection,
# PIE, relocations read-only and bound at load) comes from the build itself (OV_HARDENING); it is set
# on an existing folder too, so a package made from a test tree carries it as well.
shipped=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_DEBUG_INFO=line -DOV_BUILD_TESTS=OFF -DOV_BUILD_BENCH=OFF -DOV_FUZZ=OFF
         -DOV_HARDENING=ON)
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja "${shipped[@]}" >/dev/null
elif [ -z "${PACKAGE_BUILD_DIR:-}" ]; then
  # The package's own folder gets the shipped configuration every time (an older one was Release).
  cmake -S . -B "$BUILD_DIR" "${shipped[@]}" >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -DOV_HARDENING=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(build_jobs)}"
# CPack's own folder inside the build folder; the package itself comes to the top folder.
(cd "$BUILD_DIR" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
deb="$(ls -t "$BUILD_DIR"/cpack/orvane-desktop_*_amd64.deb | head -n 1)"
cp -f "$deb" .
echo "package: $(pwd)/$(basename "$deb")"
