#include "platform/backtrace.h"

#include <algorithm>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

namespace platform {
namespace {

std::string demangle(const char* symbol) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

std::string base_name(const char* path) {
    std::string text = path ? path : "";
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// libdw and the libraries it pulls in (libelf, libz, liblzma, libbz2) are
// loaded on the first backtrace, not at every start of the program: most runs
// never ask for one. Without libdw, frames carry their addresses only.
struct Libdw {
    decltype(&::dwfl_begin) begin = nullptr;
    decltype(&::dwfl_end) end = nullptr;
    decltype(&::dwfl_linux_proc_report) linux_proc_report = nullptr;
    decltype(&::dwfl_report_end) report_end = nullptr;
    decltype(&::dwfl_addrmodule) addrmodule = nullptr;
    decltype(&::dwfl_module_info) module_info = nullptr;
    decltype(&::dwfl_module_addrname) module_addrname = nullptr;
    decltype(&::dwfl_module_getsrc) module_getsrc = nullptr;
    decltype(&::dwfl_lineinfo) lineinfo = nullptr;
    Dwfl_Callbacks callbacks{};
    bool loaded = false;

    Libdw() {
        // Kept loaded for the life of the process: frames may be captured on
        // any thread at any time.
        void* handle = ::dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        auto find = [handle](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            return function != nullptr;
        };
        decltype(&::dwfl_linux_proc_find_elf) find_elf = nullptr;
        decltype(&::dwfl_standard_find_debuginfo) find_debuginfo = nullptr;
        loaded = find(begin, "dwfl_begin") && find(end, "dwfl_end") &&
                 find(linux_proc_report, "dwfl_linux_proc_report") &&
                 find(report_end, "dwfl_report_end") && find(addrmodule, "dwfl_addrmodule") &&
                 find(module_info, "dwfl_module_info") &&
                 find(module_addrname, "dwfl_module_addrname") &&
                 find(module_getsrc, "dwfl_module_getsrc") && find(lineinfo, "dwfl_lineinfo") &&
                 find(find_elf, "dwfl_linux_proc_find_elf") &&
                 find(find_debuginfo, "dwfl_standard_find_debuginfo");
        callbacks.find_elf = find_elf;
        callbacks.find_debuginfo = find_debuginfo;
        callbacks.debuginfo_path = &debuginfo_path;
    }

    static const Libdw& get() {
        static const Libdw libdw;
        return libdw;
    }

private:
    static inline char* debuginfo_path = nullptr;
};

// The running process's modules as libdw sees them, for one backtrace.
class Symbols {
public:
    Symbols() : dw_(Libdw::get()), dwfl_(dw_.loaded ? dw_.begin(&dw_.callbacks) : nullptr) {
        if (dwfl_ == nullptr) return;
        if (dw_.linux_proc_report(dwfl_, ::getpid()) != 0 ||
            dw_.report_end(dwfl_, nullptr, nullptr) != 0) {
            dw_.end(dwfl_);
            dwfl_ = nullptr;
        }
    }
    ~Symbols() {
        if (dwfl_ != nullptr) dw_.end(dwfl_);
    }
    Symbols(const Symbols&) = delete;
    Symbols& operator=(const Symbols&) = delete;

    StackFrame frame(std::uintptr_t address) const {
        StackFrame frame;
        frame.offset = address;
        if (dwfl_ == nullptr) return frame;
        Dwfl_Module* module = dw_.addrmodule(dwfl_, address);
        if (module == nullptr) return frame;
        Dwarf_Addr start = 0;
        frame.module = base_name(dw_.module_info(module, nullptr, &start, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr));
        frame.offset = address - start;
        if (const char* name = dw_.module_addrname(module, address)) frame.function = demangle(name);
        if (Dwfl_Line* line = dw_.module_getsrc(module, address)) {
            int number = 0;
            if (const char* file = dw_.lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
                frame.file = file;
                frame.line = static_cast<unsigned>(number);
            }
        }
        return frame;
    }

private:
    const Libdw& dw_;
    Dwfl* dwfl_;
};

} // namespace

std::vector<StackFrame> capture_stack() {
    std::vector<void*> addresses(64);
    int count = 0;
    for (;;) {
        count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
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
        frame.offset += 1;
        frames.push_back(std::move(frame));
    }
    // The stack starts with this function, and under a sanitizer with the
    // interceptor of backtrace() before it: the caller comes after them.
    auto own = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) {
        return f.function.rfind("platform::capture_stack", 0) == 0;
    });
    if (own == frames.end()) own = frames.begin(); // no names: entry 0 is this function
    if (own != frames.end()) frames.erase(frames.begin(), own + 1);
    return frames;
}

} // namespace platform
