# The Windows zip: `cpack -G ZIP` in a mingw-w64 tree (best a Release one,
# `cmake --preset mingw-release`) gives golden_live-VERSION-win64.zip holding
#
#   ci-job.cmd                                  the sample CI job (docs/windows.md)
#   bin\golden_live.exe                         the suite, reading its golden files from
#   share\golden_live\tests\golden\live\        ... here, found from its own folder
#   bin\golden_tool_version.exe                 asks a tool for its version line, for ci-job.cmd
#   standin\quorl.exe                           the stand-in, apart, so that it is never
#                                               taken for the tool under test
#
# Programs are stripped; everything is from the components `suite` and
# `standin`, the same as on Linux.
install(TARGETS quorl RUNTIME DESTINATION standin COMPONENT standin)
install(TARGETS golden_tool_version RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT suite)
# The suite is installed under another name than its target's, as a file,
# which `--strip` (and so CPACK_STRIP_FILES) leaves alone: stripped here.
install(CODE "set(golden_strip \"${CMAKE_STRIP}\")
  set(golden_suite_file \"${CMAKE_INSTALL_BINDIR}/golden_live${CMAKE_EXECUTABLE_SUFFIX}\")"
  COMPONENT suite)
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${golden_strip}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${golden_suite_file}"
      RESULT_VARIABLE golden_stripped)
    if(NOT golden_stripped EQUAL 0)
      message(FATAL_ERROR "could not strip ${golden_suite_file}: ${golden_stripped}")
    endif()
  endif()
]] COMPONENT suite)
# With Windows line ends, which cmd's labels need on Windows.
configure_file(${PROJECT_SOURCE_DIR}/scripts/ci-job.cmd ${CMAKE_BINARY_DIR}/ci-job.cmd @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/ci-job.cmd DESTINATION . COMPONENT suite)

# Generic settings, the same as the Debian package's.
set(CPACK_PACKAGE_NAME golden_live)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "golden_live developers <golden-live@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Conformance suite for the live command of quorl")
set(CPACK_STRIP_FILES ON)
# One zip with both components, in a folder named like the zip.
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_COMPONENTS_ALL suite standin)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
