# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex work). Programs are linked statically so that
# they run under Wine, or on Windows, without the MinGW runtime DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GOLDEN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GOLDEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GOLDEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${GOLDEN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GOLDEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann-json is header-only and the same for every target, so the host's
# headers serve. Its installed package names /usr/include as the include
# directory, which would put the host's C library headers before the
# cross-compiler's own; so a package is made in the build tree that exposes
# the nlohmann directory alone.
get_property(_golden_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _golden_in_try_compile AND NOT DEFINED nlohmann_json_DIR AND EXISTS /usr/include/nlohmann/json.hpp)
  set(_golden_json ${CMAKE_BINARY_DIR}/cross-packages/nlohmann_json)
  if(NOT EXISTS ${_golden_json}/include/nlohmann)
    file(MAKE_DIRECTORY ${_golden_json}/include)
    file(CREATE_LINK /usr/include/nlohmann ${_golden_json}/include/nlohmann SYMBOLIC)
  endif()
  file(WRITE ${_golden_json}/nlohmann_jsonConfig.cmake
    "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
    "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
    "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
    "    INTERFACE_INCLUDE_DIRECTORIES \"${_golden_json}/include\")\n"
    "endif()\n")
  if(EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
    file(COPY /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake DESTINATION ${_golden_json})
  endif()
  set(nlohmann_json_DIR ${_golden_json} CACHE PATH "nlohmann-json package for the cross build")
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Wine runs the programs the build produces (e.g. for ctest), through a
# wrapper that keeps processes they leave behind off ctest's pipes.
find_program(GOLDEN_WINE NAMES wine wine64)
if(GOLDEN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${GOLDEN_WINE})
endif()
