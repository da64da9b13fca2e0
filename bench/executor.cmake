ov_bench(executor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/executor_bench.cpp DEPS ov::core)
