/*
 * Writes bytes to standard output or standard error and sets the colour of what follows on
 * standard output. write_all looks at what is behind the stream: a console gets UTF-16 through
 * WriteConsoleW, and a file or pipe gets the bytes unchanged through WriteFile.
 * open_stdout_terminal picks a Terminal that either sends ANSI sequences through write_all or
 * changes the console's attributes directly. Failures travel back as std::error_code values in the
 * system category, which describe turns into text.
 */
#include "platform/console.h"

#include "platform/env.h"
#include "platform/error.h"
#include "platform/windows/colour.h"
#include "platform/windows/wide.h"

#include <array>
#include <cstdlib>

namespace platform {

namespace {

HANDLE std_handle(Stream stream) {
    return GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Call it straight after the call that failed: another API call may overwrite the thread's last
// error.
std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so its success is the answer and the mode
    // itself is not used.
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A console shows UTF-16, so the UTF-8 is converted (ill-formed sequences
// become U+FFFD); the pieces stay below what older consoles take in one call.
std::error_code write_console(HANDLE handle, std::string_view bytes) {
    // Each call is converted by itself, so a UTF-8 sequence has to arrive whole within one call.
    const std::wstring text = win::widen(bytes);
    std::wstring_view rest(text);
    constexpr std::size_t piece = 8192;
    while (!rest.empty()) {
        std::size_t n = rest.size() < piece ? rest.size() : piece;
        // A piece must not end between the halves of a surrogate pair. If unit 8191 of a longer
        // text is a high surrogate, n drops from 8192 to 8191 and the pair opens the next piece.
        if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(n), &written, nullptr))
            return last_error();
        // Success with nothing written would repeat this loop for ever, so it counts as a write
        // fault.
        if (written == 0) return std::error_code(ERROR_WRITE_FAULT, std::system_category());
        rest.remove_prefix(written < n ? written : n);
    }
    return {};
}

std::error_code write_file(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD. With full writes, 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD n = bytes.size() < 0x40000000 ? static_cast<DWORD>(bytes.size()) : 0x40000000;
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), n, &written, nullptr)) return last_error();
        if (written == 0) return std::error_code(ERROR_WRITE_FAULT, std::system_category());
        bytes.remove_prefix(written);
    }
    return {};
}

// Terminal emulators of msys and cygwin (mintty and others) give their
// programs a named pipe such as "\msys-1888ae32e00d56aa-pty0-to-master".
bool is_pty_pipe(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_PIPE) return false;
    // FILE_NAME_INFO ends in an array of one character; the member after it gives the name room to
    // run on.
    struct {
        FILE_NAME_INFO info;
        wchar_t more[MAX_PATH];
    } name{};
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) return false;
    // FileNameLength counts bytes and the name has no terminating nul: 80 bytes are 40 characters.
    const std::wstring_view text(name.info.FileName, name.info.FileNameLength / sizeof(wchar_t));
    const bool emulator = text.starts_with(L"\\msys-") || text.starts_with(L"\\cygwin-");
    return emulator && text.find(L"-pty") != std::wstring_view::npos;
}

// Terminal descriptions are used only where TERM names one that we know:
// Windows has no terminfo database, and these all take the ANSI sequences.
bool known_ansi_terminal(std::string_view term) {
    static constexpr std::array<std::string_view, 3> exact = {"ansi", "cygwin", "linux"};
    static constexpr std::array<std::string_view, 9> families = {
        "xterm", "screen", "tmux", "rxvt", "vt220", "konsole", "alacritty", "kitty", "putty"};
    for (std::string_view name : exact)
        if (term == name) return true;
    // A family matches alone or before a dash: "xterm-256color" is known, "xtermish" is not. The
    // index stays in range because a term that starts with the family without equalling it is
    // longer.
    for (std::string_view family : families)
        if (term == family || (term.starts_with(family) && term[family.size()] == '-')) return true;
    return false;
}

class AnsiTerminal final : public Terminal {
public:
    std::error_code set_foreground(int colour) override {
        std::string code;
        // Colour 1 gives code 31, colour 9 gives 91, and 208 takes the 256-colour form "38;5;208".
        if (colour >= 0 && colour < 8) code = "\x1b[3" + std::to_string(colour) + "m";
        else if (colour >= 8 && colour < 16) code = "\x1b[9" + std::to_string(colour - 8) + "m";
        else code = "\x1b[38;5;" + std::to_string(colour) + "m";
        return write_all(Stream::out, code);
    }
    std::error_code reset() override { return write_all(Stream::out, "\x1b[0m"); }
};

class ConsoleTerminal final : public Terminal {
public:
    ConsoleTerminal(HANDLE handle, WORD original) : handle_(handle), original_(original) {}
    std::error_code set_foreground(int colour) override {
        // Only the low four bits, the foreground, are replaced, so the background stays. With
        // original 0x17, colour 1 (red) maps to 4 and gives 0x14.
        const WORD attribute = static_cast<WORD>((original_ & ~WORD{0x0F}) | win::console_foreground(colour));
        if (!SetConsoleTextAttribute(handle_, attribute)) return last_error();
        return {};
    }
    // Back to the attributes the console had when the terminal was opened.
    std::error_code reset() override {
        if (!SetConsoleTextAttribute(handle_, original_)) return last_error();
        return {};
    }

private:
    HANDLE handle_;
    WORD original_;
};

} // namespace

std::error_code write_all(Stream stream, std::string_view bytes) noexcept {
    const HANDLE handle = std_handle(stream);
    // Tested before the empty case, so even an empty write reports a missing stream.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return std::error_code(ERROR_INVALID_HANDLE, std::system_category());
    if (bytes.empty()) return {};
    // Widening allocates, and an exception leaving this noexcept function would end the process.
    try {
        if (is_console(handle)) return write_console(handle, bytes);
    } catch (const std::bad_alloc&) {
        return std::error_code(ERROR_NOT_ENOUGH_MEMORY, std::system_category());
    }
    return write_file(handle, bytes);
}

std::string describe(const std::error_code& error) {
    if (error.category() == std::system_category()) return Error::from_os(error.value()).what();
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

bool is_terminal(Stream stream) noexcept {
    const HANDLE handle = std_handle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    // A pty pipe counts as a terminal here, yet write_all still sends it plain bytes, as it is no
    // console.
    return is_console(handle) || is_pty_pipe(handle);
}

std::unique_ptr<Terminal> open_stdout_terminal() {
    // TERM goes first, so a real console with a known TERM gets ANSI sequences too. Whether
    // standard output is a terminal is not asked here.
    if (const auto term = env_var("TERM"); term && known_ansi_terminal(*term))
        return std::make_unique<AnsiTerminal>();
    const HANDLE handle = std_handle(Stream::out);
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Success shows that this is a console and also yields the attributes that reset puts back.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(handle, &info))
        return std::make_unique<ConsoleTerminal>(handle, info.wAttributes);
    return nullptr;
}

} // namespace platform
