# The transfer list at 10,000 transfers: full list view, one monitor message applied and published,
# the save of one status change, and a 1 GiB stand-in upload to set the save cost against.
ov_bench(transfer_manager SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_manager_bench.cpp
  DEPS ov::transfer_manager ov::settings ov::desktop GTest::gtest nlohmann_json::nlohmann_json)
target_include_directories(bench_transfer_manager PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(bench_transfer_manager transferd_standin)
target_compile_definitions(bench_transfer_manager PRIVATE TRANSFERD_STANDIN="$<TARGET_FILE:transferd_standin>")
add_custom_command(TARGET bench_transfer_manager POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:bench_transfer_manager>/transferd/sbin
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:transferd_standin>
          $<TARGET_FILE_DIR:bench_transfer_manager>/transferd/sbin/transferd
  VERBATIM)
