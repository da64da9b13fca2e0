#!/usr/bin/env bash
# Installs the Debian packages building and running need (idempotent), then configures and builds
# build/. SETUP_TARGETS names the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running need; scripts/test.sh adds what the tests need (scripts/packages.sh).
source scripts/packages.sh
source scripts/build-jobs.sh
install_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"

BUILD_DIR="${BUILD_DIR:-build}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvane-ccache}"
ccache --max-size=5G >/dev/null 2>&1 || true
# OV_CMAKE_ARGS: extra cache settings (CI sets -DOV_DEBUG_INFO=line).
read -r -a extra <<< "${OV_CMAKE_ARGS:-}"
# Configure every time: components appear as folders, and a re-configure of a warm tree is quick.
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" "${extra[@]}" >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${extra[@]}"
fi
if [ -z "${JOBS:-}" ]; then
  JOBS="$(build_jobs)"
  [ "$JOBS" -ge "$(nproc)" ] || echo "setup: $JOBS parallel jobs, as many as the free memory holds (JOBS=N sets them)" >&2
fi
read -r -a targets <<< "${SETUP_TARGETS:-}"
cmake --build "$BUILD_DIR" -j "$JOBS" ${targets[@]:+--target "${targets[@]}"}
