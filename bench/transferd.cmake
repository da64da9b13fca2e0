# Stand-in daemon copy throughput against cp, and the accuracy of its rate pacing.
ov_bench(transferd SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transferd_bench.cpp
  DEPS ov::transferd nlohmann_json::nlohmann_json)
add_dependencies(bench_transferd transferd_standin)
target_compile_definitions(bench_transferd PRIVATE TRANSFERD_STANDIN="$<TARGET_FILE:transferd_standin>")
