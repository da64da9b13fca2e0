# Large settings saved by many pages at once: time until all are answered, peak memory and the longest
# guarded call (host filter on) meanwhile.
if(TARGET ov::rpc_api)
  ov_bench(settings_writes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_writes_bench.cpp
    DEPS ov::rpc_api ov::core ov::desktop ov::settings ov::user_settings Boost::headers nlohmann_json::nlohmann_json)
  target_include_directories(bench_settings_writes PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
