ov_bench(packages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/packages_bench.cpp
  DEPS ov::packages ov::accounts ov::http_client ov::desktop ov::core ov::telemetry CURL::libcurl nlohmann_json::nlohmann_json fmt::fmt)
