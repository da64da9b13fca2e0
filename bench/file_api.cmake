# get_checksum and read_directory over HTTP against openssl/sha256sum and find in the same run.
if(TARGET ov::rpc_api)
  ov_bench(file_api SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_api_bench.cpp
    DEPS ov::rpc_api ov::core ov::desktop ov::settings ov::user_settings Boost::headers nlohmann_json::nlohmann_json)
  target_include_directories(bench_file_api PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
