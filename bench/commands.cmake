ov_bench(commands SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commands_bench.cpp
  DEPS ov::commands ov::core ov::desktop ov::settings ov::user_settings)
