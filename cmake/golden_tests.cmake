# Every test gets a time limit, so that a hung test, or a process left
# holding its output open, fails that test instead of stalling the whole run.
# Tests are registered through golden_add_test below: a test that gives its
# own TIMEOUT keeps it, every other one gets GOLDEN_TEST_TIMEOUT; under Wine
# or a sanitizer, where programs run several times slower, both are
# multiplied by GOLDEN_TEST_TIMEOUT_SCALE.
set(GOLDEN_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may run when it sets no TIMEOUT of its own")
if(CMAKE_CROSSCOMPILING OR GOLDEN_SANITIZE)
  set(_golden_timeout_scale 3)
else()
  set(_golden_timeout_scale 1)
endif()
set(GOLDEN_TEST_TIMEOUT_SCALE ${_golden_timeout_scale} CACHE STRING
  "Factor applied to every test's time limit")

# golden_add_test(NAME <name> COMMAND <command> [args...]
#                 [TIMEOUT <seconds>] [LABELS <label>...] [COST <n>]
#                 [RESOURCE_LOCK <lock>...] [WORKING_DIRECTORY <dir>])
# Registers a test with every property it needs at once: its time limit
# (TIMEOUT, else GOLDEN_TEST_TIMEOUT, times GOLDEN_TEST_TIMEOUT_SCALE) and its
# place in the schedule. Tests labelled `slow` spend their time waiting out a
# deadline, using no processor: they start first and take no slot of the
# resource `cpu`, which every other test takes one of. With
# cmake/test_resources.json (two slots) and a higher -j, the scripts run two
# working tests at a time beside them; without a resource file ctest ignores
# the slots. Tests labelled `long` are left out of the quick loop
# (scripts/test-native.sh --quick) and run in the full command.
function(golden_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT;COST;WORKING_DIRECTORY" "COMMAND;LABELS;RESOURCE_LOCK")
  if(NOT arg_NAME OR NOT arg_COMMAND OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "golden_add_test(NAME <name> COMMAND <command>...): got ${ARGV}")
  endif()
  set(where "")
  if(arg_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}")
  endif()
  add_test(NAME "${arg_NAME}" COMMAND ${arg_COMMAND} ${where})
  set(timeout ${GOLDEN_TEST_TIMEOUT})
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  math(EXPR timeout "${timeout} * ${GOLDEN_TEST_TIMEOUT_SCALE}")
  # A program that skipped part of its work (every GoogleTest program, through
  # golden_use_test_main; a script on its own) ends with 77 when nothing
  # failed: ctest shows it as skipped, the scripts' summary lists why.
  set(properties TIMEOUT ${timeout} SKIP_RETURN_CODE 77)
  if(arg_LABELS)
    list(JOIN arg_LABELS ";" labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  if("slow" IN_LIST arg_LABELS)
    list(APPEND properties COST 100000)
  else()
    list(APPEND properties RESOURCE_GROUPS "cpu:1")
    if(arg_COST)
      list(APPEND properties COST ${arg_COST})
    endif()
  endif()
  if(arg_RESOURCE_LOCK)
    list(JOIN arg_RESOURCE_LOCK ";" locks)
    list(APPEND properties RESOURCE_LOCK "${locks}")
  endif()
  set_tests_properties("${arg_NAME}" PROPERTIES ${properties})
endfunction()

# golden_test_programs(<var> DIRECTORY <dir>): every GoogleTest program
# defined in <dir> and below.
function(golden_test_programs var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY" "")
  set(directories "${arg_DIRECTORY}")
  set(programs "")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(libraries ${target} LINK_LIBRARIES)
      if(type STREQUAL "EXECUTABLE" AND libraries MATCHES "GTest::")
        list(APPEND programs ${target})
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
  endwhile()
  set(${var} "${programs}" PARENT_SCOPE)
endfunction()

# golden_use_test_main(DIRECTORY <dir>): every GoogleTest program defined in
# <dir> and below that links GoogleTest's main links the target
# golden_test_main instead (selftest/common/test_main.cpp), which reports a
# run with skipped cases as skipped to ctest; the test programs themselves
# keep naming GTest::gtest_main.
function(golden_use_test_main)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIRECTORY" "")
  golden_test_programs(programs DIRECTORY "${arg_DIRECTORY}")
  foreach(program IN LISTS programs)
    get_target_property(libraries ${program} LINK_LIBRARIES)
    list(TRANSFORM libraries REPLACE "^GTest::gtest_main$" golden_test_main)
    set_target_properties(${program} PROPERTIES LINK_LIBRARIES "${libraries}")
  endforeach()
endfunction()

# golden_precompile_test_headers(DIRECTORY <dir>): every GoogleTest program
# defined in <dir> and below compiles GoogleTest, nlohmann-json and the
# standard headers the tests use once, from one precompiled header, instead
# of parsing them again in each of its sources (seconds each, half the
# build). The header only adds includes: a source still includes what it
# uses, and where the precompiled header cannot be used the compiler reads
# the headers themselves.
function(golden_precompile_test_headers)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIRECTORY" "")
  golden_test_programs(programs DIRECTORY "${arg_DIRECTORY}")
  if(NOT programs)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/golden_test_headers.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The precompiled test headers' own source.\n")
  add_library(golden_test_headers OBJECT "${source}")
  target_link_libraries(golden_test_headers PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(golden_test_headers PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <cstdlib> <filesystem> <fstream> <functional> <map> <optional>
    <regex> <sstream> <string> <string_view> <thread> <utility> <vector>)
  foreach(program IN LISTS programs)
    # The header's include paths, for a program that does not use json itself.
    target_link_libraries(${program} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${program} REUSE_FROM golden_test_headers)
  endforeach()
endfunction()
