# Paths compiled into the programs, in the form the programs see them when
# they run. A Windows build made on Linux runs under Wine, which shows the
# Linux file system as drive Z:, so "/work/x" becomes "Z:\work\x" there; every
# Windows build writes its paths with backslashes.

# golden_native_path(<var> <path>): the path as the built programs see it.
function(golden_native_path var path)
  if(WIN32)
    if(CMAKE_HOST_UNIX AND path MATCHES "^/")
      set(path "Z:${path}")
    endif()
    string(REPLACE "/" "\\" path "${path}")
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

# golden_path_definition(<target> <NAME> <path>): NAME as a string literal
# holding the path.
function(golden_path_definition target name path)
  golden_native_path(path "${path}")
  string(REPLACE "\\" "\\\\" path "${path}")
  target_compile_definitions(${target} PRIVATE "${name}=\"${path}\"")
endfunction()

# golden_program_definition(<target> <NAME> <executable target>): NAME as a
# string literal holding the path of the built executable.
function(golden_program_definition target name program)
  if(WIN32)
    # All executables land at the top of the build directory.
    golden_path_definition(${target} ${name} "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/$<TARGET_FILE_NAME:${program}>")
  else()
    target_compile_definitions(${target} PRIVATE "${name}=\"$<TARGET_FILE:${program}>\"")
  endif()
endfunction()
