# Shared helpers for components, tests and benchmarks.

# g++ reads -Wmismatched-new-delete wrongly on Boost.Asio's coroutine frames: where it inlines the
# frame's operator new (Asio's recycling allocator, which ends in aligned_alloc) but not its matching
# operator delete (which ends in free), it reports the pair as mismatched; every coroutine of the
# program may show it. Real mismatches stay covered by AddressSanitizer's alloc-dealloc-mismatch check
# in the sanitized build.
# -Wmissing-field-initializers is off too: the kinds tables, events and options are aggregates whose
# later members have defaults, and their initialisers name only the members they set; g++ 12 reports
# each such initialiser (over 300 places), although no member is left without a value.
set(OV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>)

# Debian's usual hardening for everything the build ships (the components, the program and the
# stand-ins): fortified libc calls where the build optimises, a strong stack protector, stack-clash and
# control-flow protection; executables are PIE and linked with read-only relocations bound at load
# (-z relro -z now; see the top CMakeLists.txt). Test and benchmark sources are never installed and keep
# their flags; the code they test is hardened. The sanitizer build leaves out fortification: the
# checked __*_chk copies of the string and memory functions bypass AddressSanitizer's own checks.
option(OV_HARDENING "Build with Debian's usual hardening flags" ON)
set(OV_HARDENING_FLAGS "")
if(OV_HARDENING)
  list(APPEND OV_HARDENING_FLAGS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  if(NOT OV_SANITIZE)
    # glibc refuses fortification without optimisation (a Debug build is -O0).
    list(APPEND OV_HARDENING_FLAGS $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()
# Test code is compiled for debugging, not speed: the code under test keeps the build's optimisation,
# and the test sources, most of the build's compile time, compile in about half the time.
set(OV_TEST_OPT -O0 CACHE STRING "Optimisation flags of the test sources (empty: the build type's)")
# In a sanitizer build the test sources keep AddressSanitizer but leave out the undefined-behaviour
# checks, which the code under test keeps: they nearly double the compile time of the test sources and
# would check only the tests' own arithmetic.
set(OV_TEST_SANITIZE "")
if(OV_SANITIZE)
  set(OV_TEST_SANITIZE -fno-sanitize=undefined)
endif()
# Unity builds: the sources of a test executable compile as a few combined files. Most of a test
# source's compile time is instantiating and emitting the same templates (JSON, Asio, GoogleTest, the
# fixtures) that its neighbours instantiate too; combined, that work is done once per batch.
option(OV_UNITY "Compile the sources of each test executable and component as combined files" ON)
set(OV_UNITY_BATCH 16 CACHE STRING "Sources per combined file of a unity build")
# g++ takes every file that the combined source includes for a header, and warns
# (-Wsubobject-linkage) about each class of a source file whose member or base is of a type of the
# anonymous namespace, and about each coroutine frame that holds a lambda: in a header such a class
# would differ between translation units, but a combined source includes each file exactly once.
# The same files compiled on their own raise none of these warnings, so they are off in combined
# targets only (an OV_UNITY=OFF build keeps them).
function(ov_unity target)
  if(OV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OV_UNITY_BATCH})
    target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
endfunction()

# ov_read_components(<file>): reads the component table (see cmake/components.txt) into OV_COMPONENTS
# (the order) and OV_ALLOWED_<name> (the components <name> may use).
function(ov_read_components file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(STRINGS "${file}" lines)
  set(order "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z][a-z0-9_]*):(.*)$")
      message(FATAL_ERROR "${file}: bad line: ${line}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" deps)
    separate_arguments(deps UNIX_COMMAND "${deps}")
    if(deps STREQUAL "*")
      set(deps ${order})
    endif()
    set(OV_ALLOWED_${name} ${deps} PARENT_SCOPE)
    list(APPEND order ${name})
  endforeach()
  set(OV_COMPONENTS ${order} PARENT_SCOPE)
endfunction()

# The components share one precompiled header of the library headers most of them parse (the
# runtime's Asio parts, nlohmann::json, {fmt}, the standard library): each component compiles as one
# or two combined files, so a header of its own would be parsed as often as it is used. It is made by
# a library of its own with the components' flags (-fPIC, warnings, hardening, the Asio setting), which
# g++ needs to take the header; a component with other flags (-pthread from a package's flags)
# compiles without it. -Winvalid-pch (CMake adds it) warns when g++ skips it.
option(OV_PCH "Build the components with the shared precompiled header" ON)
function(ov_component_pch_target)
  if(TARGET ov_component_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/ov_component_pch.cpp
       CONTENT "// Holds the precompiled header the components share.\n")
  add_library(ov_component_pch STATIC ${PROJECT_BINARY_DIR}/ov_component_pch.cpp)
  target_compile_options(ov_component_pch PRIVATE ${OV_WARNINGS} ${OV_HARDENING_FLAGS})
  target_compile_definitions(ov_component_pch PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(ov_component_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(ov_component_pch PRIVATE
    <boost/asio/any_completion_handler.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/experimental/parallel_group.hpp>
    <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/post.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <boost/system/error_code.hpp> <fmt/format.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <string> <string_view> <unordered_map> <variant> <vector>)
endfunction()

# ov_component(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [NO_PCH])
# Builds the static library ov_<name> (alias ov::<name>). Headers are included as "<name>/x.hpp".
# NO_PCH: without the shared precompiled header (generated code, built with flags of its own).
function(ov_component name)
  cmake_parse_arguments(A "NO_PCH" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT name IN_LIST OV_COMPONENTS)
    message(FATAL_ERROR "component ${name} is not in cmake/components.txt")
  endif()
  foreach(dep IN LISTS A_PUBLIC_DEPS A_PRIVATE_DEPS)
    if(dep MATCHES "^ov::(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST OV_ALLOWED_${name})
      message(FATAL_ERROR "component ${name} may not use ${CMAKE_MATCH_1} (cmake/components.txt)")
    endif()
  endforeach()
  add_library(ov_${name} STATIC ${A_SOURCES})
  ov_unity(ov_${name})
  add_library(ov::${name} ALIAS ov_${name})
  target_include_directories(ov_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(ov_${name} PRIVATE ${OV_WARNINGS} ${OV_HARDENING_FLAGS})
  target_link_libraries(ov_${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(OV_PCH AND NOT A_NO_PCH)
    set(own_flags "")
    foreach(dep IN LISTS A_PUBLIC_DEPS A_PRIVATE_DEPS)
      if(TARGET ${dep})
        get_target_property(opts ${dep} INTERFACE_COMPILE_OPTIONS)
        if(opts)
          list(APPEND own_flags ${opts})
        endif()
      endif()
    endforeach()
    if(NOT "-pthread" IN_LIST own_flags)
      ov_component_pch_target()
      target_precompile_headers(ov_${name} REUSE_FROM ov_component_pch)
      # The header was made with the runtime's Asio setting; components that use no Asio get it too.
      target_compile_definitions(ov_${name} PRIVATE BOOST_ASIO_NO_DEPRECATED)
    endif()
  endif()
endfunction()

# ov_test(<component> SOURCES ... [DEPS ...])
# One GoogleTest executable per component, registered with CTest under the component's name.
# The test executables share one precompiled header (GoogleTest, nlohmann::json, the Asio parts of the
# runtime). It is built by an executable of its own so that its flags match the tests' (-fPIE).
function(ov_test_pch_target)
  if(TARGET ov_test_pch)
    return()
  endif()
  add_executable(ov_test_pch ${PROJECT_SOURCE_DIR}/tests/support/pch_main.cpp)
  target_compile_options(ov_test_pch PRIVATE ${OV_WARNINGS} ${OV_TEST_OPT} ${OV_TEST_SANITIZE})
  target_link_libraries(ov_test_pch PRIVATE ov::core GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(ov_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/any_io_executor.hpp> <boost/asio/post.hpp>
    <boost/asio/experimental/concurrent_channel.hpp>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <thread> <vector>)
endfunction()

# SEPARATE <name> <gtest filter> ...: those tests run as CTest tests of their own, <component>_<name>,
# each with its own time limit (and in parallel with the rest); the component's test leaves them out.
# A filter may leave out tests that another separate entry runs ("A.*-A.Slow*").
function(ov_test component)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SEPARATE" ${ARGN})
  set(exe ${component}_tests)
  add_executable(${exe} ${A_SOURCES})
  ov_unity(${exe})
  if(OV_TEST_PCH)
    ov_test_pch_target()
    target_precompile_headers(${exe} REUSE_FROM ov_test_pch)
  endif()
  # The header was made with the runtime's Asio settings; every test uses them, so it stays valid.
  target_compile_definitions(${exe} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_compile_options(${exe} PRIVATE ${OV_WARNINGS} ${OV_TEST_OPT} ${OV_TEST_SANITIZE})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # fmt too, for its definitions (FMT_SHARED): the shared precompiled header was made with them, and
  # g++ skips a header made with other definitions.
  target_link_libraries(${exe} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads fmt::fmt)
  set(separate ${A_SEPARATE})
  set(left_out "")
  set(names ${component})
  while(separate)
    list(POP_FRONT separate name filter)
    add_test(NAME ${component}_${name} COMMAND ${exe} --gtest_filter=${filter})
    list(APPEND names ${component}_${name})
    # Only the filter's positive part: what it leaves out stays with the separate test's own filter.
    string(REGEX REPLACE "-.*$" "" positive "${filter}")
    list(APPEND left_out ${positive})
  endwhile()
  if(left_out)
    list(JOIN left_out ":" left_out)
    add_test(NAME ${component} COMMAND ${exe} --gtest_filter=-${left_out})
  else()
    add_test(NAME ${component} COMMAND ${exe})
  endif()
  set_tests_properties(${names} PROPERTIES TIMEOUT 600
    ENVIRONMENT "OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  ov_test_costs(${names})
endfunction()

# What a first run in a fresh tree knows of the long entries' lengths (CTest keeps the measured lengths
# of later runs itself): they start first, so that none of them starts last and leaves the other jobs
# idle at the end. Seconds of one run on 8 cores.
set(OV_TEST_COSTS e2e_transfers 80 e2e_transfers_resumed 90 e2e_transfers_paced 70 e2e_sync_saved 80
    e2e_sync_saved_banners_and_removal 70 rpc_api 165 app_program 160 transfer_manager 130 app_daemon_never_answers 70
    app_daemon_never_listens 70 app_daemon_late 60 e2e_inbox 115 e2e_settings 95 e2e_sync 90 e2e_chrome 85
    desktop 85 transferd 85 e2e_restart 75 e2e_transfers_loading 60 e2e_about 55 e2e_language 55 app 50
    e2e_decrypt 45 commands 35 e2e_watching 33 e2e_accounts 28 app_stop_moments 26 settings 25
    desktop.restarts_in_flight 130)
# ov_test_costs(<test> ...): gives each named entry of this folder its cost from the table (an entry
# named <prefix>.<rest> takes the prefix's cost when it has none of its own).
function(ov_test_costs)
  foreach(name IN LISTS ARGN)
    set(key ${name})
    while(key)
      list(FIND OV_TEST_COSTS ${key} at)
      if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET OV_TEST_COSTS ${at} cost)
        set_tests_properties(${name} PROPERTIES COST ${cost})
        break()
      endif()
      if(NOT key MATCHES "\\.")
        break()
      endif()
      string(REGEX REPLACE "\\.[^.]*$" "" key "${key}")
    endwhile()
  endforeach()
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
