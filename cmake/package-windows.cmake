# The Windows zip: `cpack -G ZIP` in a mingw-w64 tree (best a Release one,
# `cmake --preset mingw-release`) gives golden_live-VERSION-win64.zip holding
#
#   ci-job.cmd                                  the sample CI job (docs/windows.md)
#   README.txt                                  how to run it, its statuses and variables
#   bin\golden_live.exe                         the suite, reading its golden files from
#   share\golden_live\tests\golden\live\        ... here, found from its own folder
#   bin\golden_tool_version.exe                 asks a tool for its version line, for ci-job.cmd
#   bin\golden_job_report.exe                   writes ci-job.cmd's own JUnit documents
#   standin\quorl.exe                           the stand-in, apart, so that it is never
#                                               taken for the tool under test
#
# Programs are stripped; everything is from the components `suite` and
# `standin` (installed in the top CMakeLists.txt). Included by package.cmake.
# With Windows line ends, which cmd's labels need on Windows.
configure_file(${PROJECT_SOURCE_DIR}/scripts/ci-job.cmd ${CMAKE_BINARY_DIR}/ci-job.cmd @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/ci-job.cmd DESTINATION . COMPONENT suite)
# How to run ci-job.cmd, for whoever unpacks the zip; Windows line ends for Notepad.
configure_file(${PROJECT_SOURCE_DIR}/scripts/zip-README.txt ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION . COMPONENT suite)

set(CPACK_PACKAGE_NAME golden_live)
# One zip with both components, in a folder named like the zip.
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_COMPONENTS_ALL suite standin)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_GOLDEN_RELEASE_ONLY DEB ZIP)
