#!/usr/bin/env bash
# Builds every suite in a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer (its own
# folder, build-asan/ by default) and runs them. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
install_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks inside third-party libraries (the window's web engine, font and type registries) only; the
# file names each one. Programs the tests start inherit these variables.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The instrumented program crashes inside the tray indicator library (libayatana-appindicator3, not
# instrumented) soon after its window opens, so the tests of the real program in its real window run
# in the normal stage only: the window end-to-end suites are not built here (OV_TEST_ENDPOINTS=OFF)
# and the program-window tests are filtered out. The in-process tray test is filtered out too: in
# about one run in three here the same library gets no session-bus connection ("g_dbus_proxy_new:
# assertion 'G_IS_DBUS_CONNECTION (connection)' failed"), never shows the tray and crashes in the next
# test. Everything else, the other in-process GTK tests included, runs here.
export GTEST_FILTER="${GTEST_FILTER:--GtkProgram.*:GtkShellTest.TrayMenuFollowsTheLanguageItsItemsActAndNotificationsAreTranslated}"
BUILD_DIR="${SANITIZE_BUILD_DIR:-build-asan}"
read -r -a extra <<< "${OV_CMAKE_ARGS:-}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON -DOV_BUILD_BENCH=OFF -DOV_TEST_ENDPOINTS=OFF "${extra[@]}"
else
  cmake -S . -B "$BUILD_DIR" "${extra[@]}" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(build_jobs)}"
# SANITIZE_BUILD_ONLY=1: builds, runs nothing (CI builds this tree beside the normal suites).
[ "${SANITIZE_BUILD_ONLY:-}" != 1 ] || exit 0
# The shell tests of the scripts (scripts.*) run no instrumented code: the normal stage runs them.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(test_jobs)" --timeout 900 -E '^scripts\.' "$@"
