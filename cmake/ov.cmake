# Shared helpers for components, tests and benchmarks.

set(OV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# ov_component(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library ov_<name> (alias ov::<name>). Headers are included as "<name>/x.hpp".
function(ov_component name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(ov_${name} STATIC ${A_SOURCES})
  add_library(ov::${name} ALIAS ov_${name})
  target_include_directories(ov_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(ov_${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(ov_${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# ov_test(<component> SOURCES ... [DEPS ...])
# One GoogleTest executable per component, registered with CTest under the component's name.
function(ov_test component)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(exe ${component}_tests)
  add_executable(${exe} ${A_SOURCES})
  target_compile_options(${exe} PRIVATE ${OV_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${component} COMMAND ${exe})
  set_tests_properties(${component} PROPERTIES TIMEOUT 600
    ENVIRONMENT "OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# ov_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable, built but not run by CI.
function(ov_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# ov_with_transferd_standin(<target>): the target runs the stand-in daemon as a real process. It is
# built first, named by TRANSFERD_STANDIN, and linked where the platform looks for the daemon
# beside the executable (<folder>/transferd/sbin/transferd).
function(ov_with_transferd_standin target)
  add_dependencies(${target} transferd_standin)
  target_compile_definitions(${target} PRIVATE TRANSFERD_STANDIN="$<TARGET_FILE:transferd_standin>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/transferd/sbin
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:transferd_standin>
            $<TARGET_FILE_DIR:${target}>/transferd/sbin/transferd
    VERBATIM)
endfunction()
