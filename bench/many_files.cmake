# Uploads of 1,000, 10,000 and 100,000 small files through the program (JSON-RPC `start_transfer`, the
# transfer manager, the stand-in daemon as a real process) beside the same daemon driven alone over gRPC
# in the same run: time ratio, time per file and the program's peak memory above idle.
if(TARGET ov::rpc_api)
  ov_bench(many_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/many_files_bench.cpp
    DEPS ov::rpc_api ov::transfer_manager ov::transferd ov::core ov::desktop ov::settings ov::user_settings ov::db
         ov::secrets ov::vlinks GTest::gtest Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
  target_include_directories(bench_many_files PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  ov_with_transferd_standin(bench_many_files)
endif()
