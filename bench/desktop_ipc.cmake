ov_bench(desktop_ipc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_ipc_bench.cpp
  DEPS ov::desktop ov::commands ov::core ov::settings ov::user_settings PkgConfig::GTK3 PkgConfig::WEBKITGTK)
target_include_directories(bench_desktop_ipc PRIVATE ${PROJECT_SOURCE_DIR}/tests)
