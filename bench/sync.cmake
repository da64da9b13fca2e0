# A one-time push of 10,000 files (1 GiB) through the stand-in daemon against `cp -a` of the same tree,
# and the unchanged rerun.
ov_bench(sync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_bench.cpp
  DEPS ov::sync ov::commands ov::core ov::db ov::desktop ov::secrets ov::settings ov::user_settings ov::vlinks
       ov::transferd ov::telemetry GTest::gtest nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SQLITE3 PkgConfig::GRPCPP)
target_include_directories(bench_sync PRIVATE ${PROJECT_SOURCE_DIR}/tests)
ov_with_transferd_standin(bench_sync)
