# Listing a 10,000-entry remote folder through DirqHost against ssh "ls -la" and sftp, each over a
# real sshd started by the benchmark.
ov_bench(remote SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_bench.cpp DEPS ov::remote)
target_include_directories(bench_remote PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(bench_remote dirq_standin)
target_compile_definitions(bench_remote PRIVATE DIRQ_STANDIN="$<TARGET_FILE:dirq_standin>")
