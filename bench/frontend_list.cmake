# The window's transfer list with 10,000 transfers, in the real program's test build under Xvfb.
if(TARGET orvane-desktop-test)
  ov_bench(frontend_list SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frontend_list_bench.cpp DEPS ov::foundation nlohmann_json::nlohmann_json)
  target_include_directories(bench_frontend_list PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_frontend_list PRIVATE OV_APP_TEST_EXE="$<TARGET_FILE:orvane-desktop-test>"
    OV_TEST_UPDATE_KEY_DIR="${OV_TEST_UPDATE_KEY_DIR}")
  add_dependencies(bench_frontend_list orvane-desktop-test transferd_standin)
endif()
