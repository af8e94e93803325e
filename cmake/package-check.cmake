# Run by cpack before it makes each package. A package of a listed generator
# is made from a Release build only: one of a Debug tree would hold a slow,
# unoptimised suite. `cpack -D CPACK_GOLDEN_ANY_BUILD_TYPE=ON` makes it anyway
# (the self-tests package their own Debug tree that way).
# (cpack reads this file with the old policies: no IN_LIST.)
list(FIND CPACK_GOLDEN_RELEASE_ONLY "${CPACK_GENERATOR}" golden_listed)
if(golden_listed GREATER -1 AND NOT CPACK_GOLDEN_ANY_BUILD_TYPE)
  # A multi-config tree names its configuration on cpack's command line (-C).
  set(golden_type "${CPACK_BUILD_CONFIG}")
  if(NOT golden_type)
    set(golden_type "${CPACK_GOLDEN_BUILD_TYPE}")
  endif()
  if(NOT golden_type STREQUAL "Release")
    if(NOT golden_type)
      set(golden_type "with no build type")
    else()
      set(golden_type "built ${golden_type}")
    endif()
    if(CPACK_GENERATOR STREQUAL "ZIP")
      set(golden_preset mingw-release)
      set(golden_tree build-windows-release)
    else()
      set(golden_preset release)
      set(golden_tree build-release)
    endif()
    message(FATAL_ERROR "golden_live: a ${CPACK_GENERATOR} package is made from a Release build, and this tree is "
      "${golden_type}: build one with `cmake --preset ${golden_preset} && cmake --build --preset ${golden_preset}`, "
      "and run cpack in ${golden_tree}")
  endif()
endif()
