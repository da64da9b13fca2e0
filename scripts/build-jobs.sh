# build_jobs: the parallel compile jobs when JOBS does not set them (sourced by the scripts): one per
# thread, but no more than the free memory holds, at about 2.5 GB for each compiler of a combined
# source, so a first build neither swaps nor meets the OOM killer on a machine with many threads and
# little memory. The memory limit of a control group (a container) counts as well.
build_jobs() {
  local threads available_kb limit used jobs
  threads="$(nproc)"
  available_kb="$(sed -n 's/^MemAvailable: *\([0-9]*\) kB$/\1/p' /proc/meminfo 2>/dev/null || true)"
  limit="$(cat /sys/fs/cgroup/memory.max 2>/dev/null || true)"
  used="$(cat /sys/fs/cgroup/memory.current 2>/dev/null || true)"
  if [[ "$limit" =~ ^[0-9]+$ && "$used" =~ ^[0-9]+$ ]]; then
    if [ -z "$available_kb" ] || [ $(((limit - used) / 1024)) -lt "$available_kb" ]; then
      available_kb=$(((limit - used) / 1024))
    fi
  fi
  if ! [[ "$available_kb" =~ ^-?[0-9]+$ ]]; then echo "$threads"; return; fi
  jobs=$((available_kb / 2441406))  # 2.5 GB in kB
  [ "$jobs" -ge 1 ] || jobs=1
  [ "$jobs" -le "$threads" ] || jobs="$threads"
  echo "$jobs"
}

# test_jobs: the tests run in parallel (TEST_JOBS sets them): two more than the threads (or JOBS). Many
# suites spend much of their time waiting for a program, a window or a daemon to answer, so a job per
# thread leaves threads idle, most of all on a machine with two.
test_jobs() {
  if [ -n "${TEST_JOBS:-}" ]; then echo "$TEST_JOBS"; return; fi
  echo $(("${JOBS:-$(nproc)}" + 2))
}
