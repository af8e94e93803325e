# Packages of the installed suite, made by `cpack` in a build tree: what every
# package holds whatever its generator, then the settings of each platform's
# own (package-linux.cmake: the Debian package; package-windows.cmake: the
# Windows zip), which may add to these.
set(CPACK_PACKAGE_NAME golden-live)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "golden_live developers")
set(CPACK_PACKAGE_CONTACT "golden_live developers <golden-live@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Conformance suite for the live command of quorl")
# The install components (see "Install" in the top CMakeLists.txt): `suite`,
# the suite with its golden files and CI job; `standin`, the stand-in quorl.
# A package holds the suite alone, in one package: a stand-in installed as
# quorl would take the real tool's name.
set(CPACK_COMPONENTS_ALL suite)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
# Read when cpack runs (package-check.cmake): the build type of this tree,
# and the generators whose packages must come from a Release build.
set(CPACK_GOLDEN_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_GOLDEN_RELEASE_ONLY DEB)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package-check.cmake")
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/package-windows.cmake OPTIONAL)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/package-linux.cmake)
endif()
include(CPack)
