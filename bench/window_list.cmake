# The transfer list of the real window with 10,000 seeded transfers: one update applied by the page, and
# the list's first showing. Needs the program's test build (OV_TEST_ENDPOINTS).
if(OV_TEST_ENDPOINTS AND OV_BUILD_TESTS)
  ov_bench(window_list SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/window_list_bench.cpp
    DEPS ov::transfer_exports ov::foundation nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SQLITE3)
  target_include_directories(bench_window_list PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_window_list PRIVATE OV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OV_APP_TEST_EXE="$<TARGET_FILE:orvane-desktop-test>" OV_TEST_UPDATE_KEY_DIR="${OV_TEST_UPDATE_KEY_DIR}")
  add_dependencies(bench_window_list orvane-desktop-test transferd_standin)
endif()
