# le_subsystem(<name> SOURCES ... [DEPS ...]): the static target le_<name> of one subsystem.
# Library code is built for the AVX2 + F16C + FMA baseline with hidden symbols; only the C
# entry points (marked LE_API) leave the shared library.
set(LE_BASELINE_FLAGS -mavx2 -mf16c -mfma)
set(LE_WARNING_FLAGS -Wall -Wextra)
set(LE_SIMD_FLAGS -mssse3)
set(LE_SIMD_DEFINITIONS HWY_WANT_AVX3_DL)
# A build that exercises the readers and not the kernels (the fuzz targets) may compile the
# dispatched kernels for their baseline target alone: a fifth of their compiling, and the
# teeth kernels' file is the longest single compile of the tree.
option(LE_SIMD_BASELINE_ONLY "Compile the dispatched kernels for the baseline target only" OFF)
if(LE_SIMD_BASELINE_ONLY)
  list(APPEND LE_SIMD_DEFINITIONS HWY_COMPILE_ONLY_STATIC=1)
endif()
# Under the thread checker the dispatched kernels are not instrumented access by access: each
# one computes a band of a buffer for a caller that orders the bands (the pools and the
# operators' parallel loop are checked), and checking every gathered tap of a resampling kernel
# was most of a threaded test's time. The kernels that write buffers our own threads hand on
# declare those writes whole (runtime/le_tsan.h).
set(LE_TSAN_KERNEL_FLAGS -fno-sanitize=thread)

function(le_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SIMD_SOURCES" ${ARGN})
  add_library(le_${name} STATIC ${ARG_SOURCES} ${ARG_SIMD_SOURCES})
  target_include_directories(le_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(le_${name} PRIVATE ${LE_WARNING_FLAGS} -fvisibility=hidden
                                            -fvisibility-inlines-hidden)
  target_compile_definitions(le_${name} PUBLIC LE_BUILDING_LIBRARY=1)
  # Baseline ISA for everything except the dispatched kernels, which Highway compiles per
  # target itself (a baseline above SSSE3 would drop the lower targets from the build).
  set(plain ${ARG_SOURCES})
  foreach(src IN LISTS plain)
    set_source_files_properties(${src} TARGET_DIRECTORY le_${name}
                                PROPERTIES COMPILE_OPTIONS "${LE_BASELINE_FLAGS}")
  endforeach()
  # Dispatched kernels: an SSSE3 baseline makes SSSE3 Highway's static target, so its default
  # policy compiles every x86 target above it (SSE4, AVX2, AVX3) plus AVX3_DL (opted in with
  # HWY_WANT_AVX3_DL), and the SSSE3 variant fills the fallback slot of every dispatch table.
  # (HWY_COMPILE_ALL_ATTAINABLE would add the SCALAR target as the fallback instead.)
  set(simd_options ${LE_SIMD_FLAGS})
  if(LE_SANITIZE STREQUAL "thread")
    list(APPEND simd_options ${LE_TSAN_KERNEL_FLAGS})
  endif()
  foreach(src IN LISTS ARG_SIMD_SOURCES)
    set_source_files_properties(${src} TARGET_DIRECTORY le_${name}
                                PROPERTIES COMPILE_OPTIONS "${simd_options}"
                                           COMPILE_DEFINITIONS "${LE_SIMD_DEFINITIONS}")
  endforeach()
  if(ARG_SIMD_SOURCES)
    target_link_libraries(le_${name} PUBLIC PkgConfig::LE_HWY)
  endif()
  target_link_libraries(le_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# The tests' own code (not the library it tests) is most of what a build compiles: it keeps line
# tables only (file and line in every failure and backtrace), appended after the build type's
# flags so that it wins. Its optimisation stays the library's: many tests compare their own
# floating-point reference with the library's result bit for bit.
set(LE_TEST_DEBUG_INFO "-g1" CACHE STRING "Debug-information flag of the test executables")

# Every test executable's C++ starts from one precompiled header: the test framework and the
# standard headers most tests include (compiled once per build instead of once per file). It is
# built with exactly the tests' own flags, which its reuse requires.
option(LE_TEST_PCH "Precompile the test framework's headers once for every test" ON)
function(le_test_use_pch name)
  if(NOT LE_TEST_PCH)
    return()
  endif()
  if(NOT TARGET le_test_pch)
    set(stub ${PROJECT_BINARY_DIR}/le_test_pch.cc)
    file(WRITE ${stub} "// The precompiled header's own translation unit.\n")
    add_library(le_test_pch OBJECT ${stub})
    # Compiled as the executables are (position-independent for an executable, not a library).
    set_target_properties(le_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(le_test_pch PRIVATE -fPIE ${LE_WARNING_FLAGS} ${LE_BASELINE_FLAGS}
                                               ${LE_TEST_DEBUG_INFO})
    target_link_libraries(le_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(le_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h>
      <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <fstream>
      <functional> <limits> <map> <memory> <mutex> <random> <set> <stdexcept> <string>
      <thread> <vector>)
  endif()
  target_precompile_headers(${name} REUSE_FROM le_test_pch)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${name} PROPERTIES
                                  SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# le_test(<name> SOURCES ... [LIBS ...] [LABELS ...]): one GoogleTest executable.
function(le_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LE_WARNING_FLAGS} ${LE_BASELINE_FLAGS}
                                         ${LE_TEST_DEBUG_INFO})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  le_test_use_pch(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    LE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LE_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(timeout 600)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set(props TIMEOUT ${timeout})
  if(ARG_LABELS)
    # Several labels must reach each discovered test as one value: the list's separators are
    # escaped once for every expansion on the way (four), or the discovered tests would take the
    # second label for a property name and lose it.
    string(REPLACE ";" "\\\\\\\\\\\\\\\\;" labels "${ARG_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  le_test_schedule_properties(props "${ARG_LABELS}")
  le_test_cost(cost ${name})
  if(cost)
    list(APPEND props COST ${cost})
  endif()
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY LE_TESTS_LABELLED_${label} ${name})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# How ctest schedules a test beside others (scripts/test runs two tests per core, since many
# spend their time waiting on a 25 fps clock): label "serial" runs it alone (it measures time or
# a frame rate), and the tests on the whole demo kit (label "kit") count as two jobs: they run
# the kit's full-size models on every core.
function(le_test_schedule_properties out labels)
  set(props "${${out}}")
  if("serial" IN_LIST labels)
    list(APPEND props RUN_SERIAL TRUE)
  elseif("kit" IN_LIST labels)
    list(APPEND props PROCESSORS 2)
  endif()
  set(${out} "${props}" PARENT_SCOPE)
endfunction()

# How long the slow tests take on two cores, in seconds, roughly (the slowest of the plain and
# sanitizer steps; for a test executable, its slowest test). ctest starts tests in descending
# cost: a build that has not yet run its tests has no timings of its own, and in the order the
# folders declare them the session's and the Python package's long tests would start last and
# run on alone at the end of the step. (Tests that run alone, label "serial", gain nothing.)
set(LE_TEST_COSTS
  python_batch=120 python_readme=110 session_utt_soak_short=80 python_batch_cluster=55
  int8conv_test=50 python_install=40 python_talk=35 live_server=22 session_utt_lifetime_test=22
  session_stream_test=22 python_binding=20 python_lifecycle=20 session_utt_test=17 python_stream=17
  cli_le_render=17 example_host_motion=16 example_host_a2x=15 cli_le_render_stream=14
  api_install_consumers=14 python_context=13 session_utt_config_test=12 python_tessera=12
  session_share_test=11 session_capi_errors_test=10 session_utt_encoders=10
  tessera_kit_pass_test=10 session_log_callback_test=8)

# le_test_cost(<out> <name>): the table's cost for a test or test executable, empty if none.
function(le_test_cost out name)
  set(cost "")
  foreach(entry IN LISTS LE_TEST_COSTS)
    if(entry MATCHES "^${name}=(.+)$")
      set(cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${cost}" PARENT_SCOPE)
endfunction()

# le_set_test_cost(<test>...): the table's cost on tests added with add_test (call it in the
# folder that adds them).
function(le_set_test_cost)
  foreach(test IN LISTS ARGN)
    le_test_cost(cost ${test})
    if(cost)
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()

# le_tests_target(<target> <label>): a target that builds every le_test executable carrying the
# label (the sanitizer step that runs only those tests builds only them).
function(le_tests_target target label)
  get_property(tests GLOBAL PROPERTY LE_TESTS_LABELLED_${label})
  add_custom_target(${target})
  if(tests)
    add_dependencies(${target} ${tests})
  endif()
endfunction()
