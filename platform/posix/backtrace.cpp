#include "platform/backtrace.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <vector>

#include <execinfo.h>

namespace platform {
namespace {

// glibc writes a frame as "module(symbol+offset) [address]"; the symbol is
// shown demangled where it is a C++ name.
std::string readable(const char* frame) {
    std::string text = frame;
    std::size_t open = text.find('(');
    if (open == std::string::npos) return text;
    std::size_t end = text.find_first_of("+)", open);
    if (end == std::string::npos || end == open + 1) return text;
    std::string symbol = text.substr(open + 1, end - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                     std::free);
    if (status != 0 || !demangled) return text;
    return text.substr(0, open + 1) + demangled.get() + text.substr(end);
}

} // namespace

std::string capture_backtrace() {
    std::vector<void*> frames(64);
    int count = 0;
    for (;;) {
        count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
        if (count < static_cast<int>(frames.size()) || frames.size() >= 4096) break;
        frames.resize(frames.size() * 2);
    }
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames.data(), count), std::free);
    if (!symbols) return {};
    std::string text;
    // Frame 0 is this function; the caller's stack starts at 1.
    for (int i = 1; i < count; ++i) {
        std::string index = std::to_string(i - 1);
        if (index.size() < 4) index.insert(0, 4 - index.size(), ' ');
        text += index + ": " + readable(symbols.get()[i]) + "\n";
    }
    return text;
}

} // namespace platform
