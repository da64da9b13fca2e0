#!/usr/bin/env bash
# Installs what building and running need and builds the program and the stand-ins (scripts/setup.sh;
# nothing the tests start, no server), then starts orvane-desktop with the stand-in transfer
# daemon beside it (<program folder>/transferd/sbin/transferd), which the program starts as its child.
# Arguments are passed to the program (for example an "orvane://..." link). RUN_NO_SETUP=1 skips the
# package check and builds only the program and the stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
if [ "${RUN_NO_SETUP:-}" = 1 ] && [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  source scripts/build-jobs.sh
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(build_jobs)}" --target orvane-desktop transferd_standin >/dev/null
else
  SETUP_TARGETS="orvane-desktop transferd_standin dragdrop_standin" scripts/setup.sh
fi
program="$BUILD_DIR/src/app/orvane-desktop"
daemon="$(dirname "$program")/transferd/sbin/transferd"
if [ ! -x "$daemon" ]; then
  echo "run: the stand-in daemon is missing at $daemon" >&2
  exit 1
fi
echo "run: $program with the stand-in daemon $daemon (stop with Ctrl-C)" >&2
exec "$program" "$@"
