/*
 * Captures the calling thread's stack and gives each return address a module, offset, function,
 * file and line where these can be found. capture_stack first collects the raw addresses, then
 * opens one libdw session over the running process and looks them up in it. Lookups degrade step
 * by step: without a session or a matching module a frame still carries its address. Last, the
 * frames up to and including capture_stack itself are dropped.
 */
#include "platform/backtrace.h"

#include <algorithm>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <vector>

#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

namespace platform {
namespace {

std::string demangle(const char* symbol) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
    // The status is nonzero for a name that is not a mangled C++ one, such as main, which is then
    // returned as it stands.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

std::string base_name(const char* path) {
    std::string text = path ? path : "";
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The running process's modules as libdw sees them, for one backtrace.
class Symbols {
public:
    Symbols() : dwfl_(dwfl_begin(&callbacks)) {
        if (dwfl_ == nullptr) return;
        // A failed report drops the session; with dwfl_ null, frame returns bare addresses and the
        // destructor has nothing to end.
        if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 ||
            dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
            dwfl_end(dwfl_);
            dwfl_ = nullptr;
        }
    }
    ~Symbols() {
        if (dwfl_ != nullptr) dwfl_end(dwfl_);
    }
    Symbols(const Symbols&) = delete;
    Symbols& operator=(const Symbols&) = delete;

    StackFrame frame(std::uintptr_t address) const {
        StackFrame frame;
        frame.offset = address;
        if (dwfl_ == nullptr) return frame;
        Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
        if (module == nullptr) return frame;
        Dwarf_Addr start = 0;
        frame.module = base_name(dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr));
        frame.offset = address - start;
        if (const char* name = dwfl_module_addrname(module, address)) frame.function = demangle(name);
        if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
            int number = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
                frame.file = file;
                frame.line = static_cast<unsigned>(number);
            }
        }
        return frame;
    }

private:
    static inline char* debuginfo_path = nullptr;
    static inline const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfo_path};
    Dwfl* dwfl_;
};

} // namespace

std::vector<StackFrame> capture_stack() {
    std::vector<void*> addresses(64);
    int count = 0;
    for (;;) {
        count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
        // A full buffer may mean a cut stack, so it doubles from 64 and tries again; at 4096
        // entries the result is taken as it is.
        if (count < static_cast<int>(addresses.size()) || addresses.size() >= 4096) break;
        addresses.resize(addresses.size() * 2);
    }
    const Symbols symbols;
    std::vector<StackFrame> frames;
    // A return address points after its call, so one byte back lies in the
    // calling line.
    for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        StackFrame frame = symbols.frame(address - 1);
        // Undoes the step back: for return address 0x5010 in a module starting at 0x5000, the
        // lookup at 0x500f gives 0xf, and the offset becomes 0x10.
        frame.offset += 1;
        frames.push_back(std::move(frame));
    }
    // The stack starts with this function, and under a sanitizer with the
    // interceptor of backtrace() before it: the caller comes after them.
    auto own = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) {
        return f.function.rfind("platform::capture_stack", 0) == 0;
    });
    if (own == frames.end()) own = frames.begin(); // no names: entry 0 is this function
    // With no frames at all, own + 1 would lie past the end.
    if (own != frames.end()) frames.erase(frames.begin(), own + 1);
    return frames;
}

} // namespace platform
