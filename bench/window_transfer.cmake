# A transfer watched in the real window at its default size and maximised, switches to the Transfers view
# with ten transfers, and an upload of many small files followed in the details panel: the web process's
# processor time, the page's frame time, how soon it shows the end, and the web process's memory. Needs the
# program's test build (OV_TEST_ENDPOINTS).
if(OV_TEST_ENDPOINTS AND OV_BUILD_TESTS)
  ov_bench(window_transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/window_transfer_bench.cpp
    DEPS ov::transfer_exports ov::foundation nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SQLITE3)
  target_include_directories(bench_window_transfer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_window_transfer PRIVATE OV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OV_APP_TEST_EXE="$<TARGET_FILE:orvane-desktop-test>" OV_TEST_UPDATE_KEY_DIR="${OV_TEST_UPDATE_KEY_DIR}")
  add_dependencies(bench_window_transfer orvane-desktop-test transferd_standin)
endif()
