# Shared build helpers: warnings, tests and benchmarks.

# Warnings are errors on the project's own code (not on third-party headers).
function(camera_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# camera_test(NAME SOURCES... [LIBS libs...] [INCLUDES dirs...] [LABELS labels...]
#             [SERIAL] [LOCKS locks...])
# Builds a GoogleTest program and registers each of its tests with ctest. In a
# cross build the tests run under the emulator (CMAKE_CROSSCOMPILING_EMULATOR).
function(camera_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;INCLUDES;LOCKS;LABELS" ${ARGN})
  if(NOT CAMERA_TESTS)
    # A build without GoogleTest: the target exists for the settings the
    # folders give it, but is never built or registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    return()
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  camera_strict(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${T_INCLUDES})
  set(props "")
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ${props}
    EXTRA_ARGS --gtest_color=no)
endfunction()

# camera_benchmark(NAME SOURCES... [LIBS libs...] [INCLUDES dirs...]): a Google Benchmark program,
# built with the main build and gathered under the `benchmarks` target.
function(camera_benchmark name)
  if(NOT CAMERA_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${B_SOURCES} ${B_UNPARSED_ARGUMENTS})
  camera_strict(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${B_INCLUDES})
  add_dependencies(benchmarks ${name})
endfunction()

# camera_target_command(VAR TARGET): the command line that runs TARGET's program
# from a test, behind the emulator in a cross build.
function(camera_target_command var target)
  set(cmd "$<TARGET_FILE:${target}>")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(cmd "${emulator} ${cmd}")
  endif()
  set(${var} "${cmd}" PARENT_SCOPE)
endfunction()
