ov_bench(json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp DEPS ov::foundation ov::transfer_exports)
