ov_bench(logging SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logging_bench.cpp DEPS ov::telemetry fmt::fmt)
