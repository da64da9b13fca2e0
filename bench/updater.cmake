# Downloading and verifying a 100 MiB release from a local HTTPS server: the updater's download
# against curl followed by minisign -V of the same file, in the same run.
ov_bench(updater SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/updater_bench.cpp DEPS ov::updater ov::http_client ov::core nlohmann_json::nlohmann_json)
target_include_directories(bench_updater PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_updater PRIVATE OV_SOURCE_DIR_TEXT="${PROJECT_SOURCE_DIR}")
