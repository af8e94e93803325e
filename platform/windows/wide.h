#pragma once
// UTF-8 <-> UTF-16 for the Windows side of the platform layer.
#include <optional>
#include <string>
#include <string_view>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform::win {

// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; std::nullopt when the text holds an unpaired surrogate
// (it is then not Unicode and has no UTF-8 form).
std::optional<std::string> narrow(std::wstring_view wide);

// UTF-16 to UTF-8 for display: unpaired surrogates become U+FFFD.
std::string narrow_lossy(std::wstring_view wide);

// The system's message text for an error number, without the trailing line
// break, e.g. "The system cannot find the file specified.".
std::string system_message(DWORD code);

// Owns a kernel handle and closes it once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    HANDLE release() noexcept {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (*this) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

} // namespace platform::win
