#include "platform/env.h"
#include "platform/tempdir.h"

#include "platform/windows/wide.h"

#include <shellapi.h>

#include <cwchar>

namespace platform {

std::vector<std::optional<std::string>> process_args() {
    std::vector<std::optional<std::string>> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

namespace {

// The variable's value as the system holds it; std::nullopt when absent.
std::optional<std::wstring> wide_env_var(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::wstring wname = win::widen(name);
    std::wstring value(128, L'\0');
    for (;;) {
        // An empty variable and a missing one both give 0; the error tells them apart.
        SetLastError(ERROR_SUCCESS);
        const DWORD len = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (len == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (len < value.size()) {
            value.resize(len);
            return value;
        }
        value.resize(len); // the size needed, with the terminating nul
    }
}

} // namespace

std::optional<std::string> env_var(std::string_view name) {
    const std::optional<std::wstring> value = wide_env_var(name);
    if (!value) return std::nullopt;
    return win::narrow(*value);
}

bool env_var_not_unicode(std::string_view name) {
    const std::optional<std::wstring> value = wide_env_var(name);
    return value && !win::narrow(*value);
}

std::optional<std::string> env_var_path(std::string_view name) { return env_var(name); }

std::vector<std::string> env_names_with_prefix(std::string_view prefix) {
    std::vector<std::string> names;
    wchar_t* const block = GetEnvironmentStringsW();
    if (block == nullptr) return names;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text = entry;
        // From 1: an entry such as "=C:=C:\\dir" (a drive's current folder) starts with "=".
        std::optional<std::string> name = win::narrow(text.substr(0, text.find(L'=', 1)));
        if (!name) continue;
        for (char& c : *name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (name->starts_with(prefix)) names.push_back(std::move(*name));
    }
    FreeEnvironmentStringsW(block);
    return names;
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return win::narrow_lossy(std::wstring_view(name, size));
}

std::optional<std::filesystem::path> program_path() {
    // Grown until the whole path fits: a long path may pass MAX_PATH.
    std::wstring buffer(MAX_PATH, L'\0');
    for (int round = 0; round < 8; ++round) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

[[noreturn]] void exit_now(int status) {
    close_owner_records();
    // Ends every thread where it stands: no library clean-up runs that could
    // wait for a lock another thread holds. All our output is unbuffered.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

void init_process() {
    // Nothing to do: text reaches a console through WriteConsoleW, and a
    // closed pipe is reported by the write that meets it. The console's code
    // page is left alone, since it outlives this process.
}

} // namespace platform
