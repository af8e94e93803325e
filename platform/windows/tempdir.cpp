#include "platform/tempdir.h"

#include "platform/error.h"
#include "platform/tempdir_os.h"
#include "platform/windows/wide.h"

#include <random>

namespace platform {

namespace {

std::string random_name() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded so that threads and processes differ.
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        std::seed_seq seed{device(), device(), static_cast<unsigned>(GetCurrentProcessId()),
                           static_cast<unsigned>(GetCurrentThreadId()), static_cast<unsigned>(now.QuadPart),
                           static_cast<unsigned>(now.QuadPart >> 32)};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(engine)]);
    return name;
}

void remove_entry(const std::wstring& path, DWORD attributes) noexcept;

void remove_children(const std::wstring& dir) noexcept {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        remove_entry(dir + L"\\" + entry.cFileName, entry.dwFileAttributes);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

// A junction or symbolic link is removed itself, never what it points to.
void remove_entry(const std::wstring& path, DWORD attributes) noexcept {
    try {
        if (attributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) remove_children(path);
            RemoveDirectoryW(path.c_str());
        } else {
            DeleteFileW(path.c_str());
        }
    } catch (...) {
        // Out of memory while building a path: leave the rest in place.
    }
}

} // namespace

std::filesystem::path temp_directory() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD len = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (len == 0) throw Error::from_os(static_cast<int>(GetLastError()));
        if (len < buffer.size()) {
            buffer.resize(len);
            break;
        }
        buffer.resize(len + 1);
    }
    // GetTempPathW ends the path with a separator.
    while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
    return std::filesystem::path(buffer);
}

namespace detail {

std::string random_temp_name() { return random_name(); }

bool make_private_directory(const std::filesystem::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw Error::from_os(static_cast<int>(error));
}

} // namespace detail

void remove_tree(const std::filesystem::path& path) noexcept {
    try {
        std::wstring native = path.native();
        for (wchar_t& c : native)
            if (c == L'/') c = L'\\';
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        remove_entry(native, attributes);
    } catch (...) {
    }
}

} // namespace platform
