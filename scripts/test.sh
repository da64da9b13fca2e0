#!/usr/bin/env bash
# Installs what the tests need beside what building and running need (scripts/packages.sh), builds,
# then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
install_packages "${TEST_PACKAGES[@]}"
scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(test_jobs)" --timeout 600 "$@"
