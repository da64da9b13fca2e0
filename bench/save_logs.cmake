ov_bench(save_logs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/save_logs_bench.cpp
  DEPS ov::commands ov::core ov::desktop ZLIB::ZLIB)
