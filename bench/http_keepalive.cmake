ov_bench(http_keepalive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_keepalive_bench.cpp
  DEPS ov::http_client ov::core ov::telemetry CURL::libcurl fmt::fmt)
