# The transfer list at 10,000 transfers: full list view, one monitor message applied and published,
# the save of one status change, and a 1 GiB stand-in upload to set the save cost against.
ov_bench(transfer_manager SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_manager_bench.cpp
  DEPS ov::transfer_manager ov::commands ov::settings ov::desktop GTest::gtest nlohmann_json::nlohmann_json)
target_include_directories(bench_transfer_manager PRIVATE ${PROJECT_SOURCE_DIR}/tests)
ov_with_transferd_standin(bench_transfer_manager)
