#pragma once
// The calling thread's stack, symbolised as far as the build allows.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct StackFrame {
    std::string function; // demangled; empty when unknown
    std::string file;     // source file, where the build has debug information
    unsigned line = 0;
    std::string module;   // file name of the executable or library, without its folder
    std::uintptr_t offset = 0; // the address relative to the module's load address
};

// The caller's frames, innermost first (this function itself left out). On
// POSIX names, files and lines come from the symbol tables and DWARF
// information (elfutils' libdw); a mingw-w64 build has DWARF that Windows'
// own symbol library cannot read, so there frames carry module and offset.
std::vector<StackFrame> capture_stack();

// One line per frame: "{:>4}: NAME at FILE:LINE", or without a source
// position "{:>4}: NAME in MODULE+0xOFFSET", or without a module
// "{:>4}: NAME (0xADDRESS)" ("??" for an unknown name).
std::string format_frames(const std::vector<StackFrame>& frames, std::size_t first_number = 0);

// The caller's stack, formatted; empty when the platform cannot produce one.
std::string capture_backtrace();

} // namespace platform
