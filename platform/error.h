#pragma once
// Errors reported by the operating-system layer. The description is the
// platform's own wording followed by " (os error N)", e.g.
// "No such file or directory (os error 2)".
#include <stdexcept>
#include <string>

namespace platform {

class Error : public std::runtime_error {
public:
    Error(int code, std::string description)
        : std::runtime_error(std::move(description)), code_(code) {}
    // Builds the description from an OS error number (errno / GetLastError()).
    static Error from_os(int code);
    // An error with a description of our own (no OS error number), code 0.
    static Error custom(std::string description) { return Error(0, std::move(description)); }
    int code() const noexcept { return code_; }
    const char* description() const noexcept { return what(); }

private:
    int code_;
};

} // namespace platform
