#!/usr/bin/env bash
# Builds the Debian package orvane-desktop_<version>_amd64.deb: a Release build of the program, the
# stand-in daemon and the drag-and-drop helper (no tests, no benchmarks) in its own folder, then CPack.
# The package is left in the top folder; its path is the last line printed. PACKAGE_BUILD_DIR sets the
# folder (default build-package/), JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${PACKAGE_BUILD_DIR:-build-package}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvane-ccache}"
# Debian's usual hardening: fortified calls, stack protector, read-only relocations bound at load.
HARDENING="-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DOV_BUILD_TESTS=OFF -DOV_BUILD_BENCH=OFF -DOV_FUZZ=OFF \
    -DCMAKE_CXX_FLAGS="$HARDENING" -DCMAKE_C_FLAGS="$HARDENING" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" >/dev/null
else
  cmake -S . -B "$BUILD_DIR" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
# CPack's own folder inside the build folder; the package itself comes to the top folder.
(cd "$BUILD_DIR" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
deb="$(ls -t "$BUILD_DIR"/cpack/orvane-desktop_*_amd64.deb | head -n 1)"
cp -f "$deb" .
echo "package: $(pwd)/$(basename "$deb")"
