#!/usr/bin/env bash
# Installs what the tests need beside what building and running need (scripts/packages.sh), builds,
# then runs every test. The package test's checkers come too: the suite scripts.package-lists judges
# every list, so each must be here, and one install of everything costs less than several.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
install_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}"
scripts/setup.sh
# TEST_BUILD_ONLY=1: installs and builds, runs nothing (CI starts the sanitized build before the suites).
[ "${TEST_BUILD_ONLY:-}" != 1 ] || exit 0
BUILD_DIR="${BUILD_DIR:-build}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(test_jobs)" --timeout 600 "$@"
