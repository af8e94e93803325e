# Every test gets a time limit, so that a hung test, or a process left
# holding its output open, fails that test instead of stalling the whole run.
# A test that sets its own TIMEOUT keeps it, every other one gets
# GOLDEN_TEST_TIMEOUT, whichever directory adds it; under Wine or a sanitizer,
# where programs run several times slower, both are multiplied by
# GOLDEN_TEST_TIMEOUT_SCALE.
set(GOLDEN_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may run when it sets no TIMEOUT of its own")
if(CMAKE_CROSSCOMPILING OR GOLDEN_SANITIZE)
  set(_golden_timeout_scale 3)
else()
  set(_golden_timeout_scale 1)
endif()
set(GOLDEN_TEST_TIMEOUT_SCALE ${_golden_timeout_scale} CACHE STRING
  "Factor applied to every test's time limit")

# CMake 3.25 sets test properties only from the directory that added the
# test, and a test's own set_tests_properties comes after its add_test; so
# add_test is wrapped, and the default is applied at the end of the adding
# directory, once its own properties are known.
function(_golden_default_timeout name)
  get_test_property("${name}" TIMEOUT timeout)
  if(NOT timeout)
    set(timeout ${GOLDEN_TEST_TIMEOUT})
  endif()
  if(timeout MATCHES "^[0-9]+$")
    math(EXPR timeout "${timeout} * ${GOLDEN_TEST_TIMEOUT_SCALE}")
  endif()
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${timeout})
  _golden_schedule("${name}")
endfunction()

# Tests labelled `slow` spend over a minute waiting out a deadline, using no
# processor: they start first and take no slot of the resource `cpu`, which
# every other test takes one of. With cmake/test_resources.json (two slots)
# and a higher -j, the scripts run two working tests at a time beside them.
# Without a resource file ctest ignores the slots.
function(_golden_schedule name)
  get_test_property("${name}" LABELS labels)
  if("slow" IN_LIST labels)
    set_tests_properties("${name}" PROPERTIES COST 100000)
    return()
  endif()
  get_test_property("${name}" RESOURCE_GROUPS groups)
  if(NOT groups)
    set_tests_properties("${name}" PROPERTIES RESOURCE_GROUPS "cpu:1")
  endif()
endfunction()

function(add_test)
  # Forward every argument as it came, empty ones and ones holding ";" too.
  set(call "_add_test(")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND call " [==[${ARGV${i}}]==]")
  endforeach()
  cmake_language(EVAL CODE "${call})")
  if(ARGV0 STREQUAL "NAME")
    set(name "${ARGV1}")
  else()
    set(name "${ARGV0}")
  endif()
  # The name is put in now: a deferred call's arguments are read only when it runs.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _golden_default_timeout [==[${name}]==])")
endfunction()
