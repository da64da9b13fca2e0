ov_bench(transfer_exports
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_exports_bench.cpp
  DEPS ov::transfer_exports)
