#!/usr/bin/env bash
# Installs, builds, then starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec "${BUILD_DIR:-build}/src/app/orvane-desktop" "$@"
