#pragma once
// Standard output and error as unbuffered byte sinks, and colour.
#include <memory>
#include <string_view>
#include <system_error>

namespace platform {

enum class Stream { out, err };

// Writes all bytes at once (one write call where the OS allows), retrying
// short writes. Returns the error, if any. Text written to a Windows console
// is shown as UTF-8; bytes written to a pipe or file are passed unchanged.
std::error_code write_all(Stream stream, std::string_view bytes) noexcept;

// Describes an error for "io error" messages, e.g. "Broken pipe (os error 32)".
std::string describe(const std::error_code& error);

// True when the stream is a terminal or console (also a pseudo-terminal pipe
// of a terminal emulator on Windows).
bool is_terminal(Stream stream) noexcept;

// Foreground colour on standard output, numbered as terminals number them
// (1 red, 2 green, 3 yellow; 8 and above bright).
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual std::error_code set_foreground(int colour) = 0;
    virtual std::error_code reset() = 0;
};

// A terminal for standard output: from the terminal description named by
// TERM (setaf/sgr0) where one is found, else the Windows console's text
// attributes; nullptr when neither is available.
std::unique_ptr<Terminal> open_stdout_terminal();

} // namespace platform
