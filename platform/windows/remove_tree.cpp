// Removal of a tree that a hostile tool may have shaped: a walk with an
// explicit stack (no recursion, whatever the depth), on "\\?\" paths (no
// MAX_PATH limit), where every entry is opened as itself (a junction or a
// symbolic link is never followed), made writable through that handle and
// deleted through it.
#include "platform/tempdir.h"

#include "platform/windows/wide.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// The "\\?\" form of a path: absolute, backslashes only, no length limit.
std::wstring long_form(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Opens the entry itself: with FILE_FLAG_OPEN_REPARSE_POINT a junction or a
// symbolic link is opened, not what it points to. Without FILE_SHARE_DELETE
// nobody can rename or replace the entry while the handle is open.
win::Handle open_entry(const std::wstring& path, DWORD share) {
    return win::Handle(CreateFileW(path.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                                     FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                   share, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Clears the read-only attribute through the handle; gives the attributes,
// or INVALID_FILE_ATTRIBUTES when they cannot be read.
DWORD make_writable(HANDLE handle) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return INVALID_FILE_ATTRIBUTES;
    const DWORD attributes = info.FileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO change{}; // zero times: left as they are
        change.FileAttributes = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change);
    }
    return attributes;
}

// What the handle holds (a file, a link, an empty directory) goes when the
// handle closes.
void delete_on_close(HANDLE handle) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

bool is_real_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes a file or a link at once. A directory is made writable and its
// handle given, kept open while the walk empties it, so that its path keeps
// naming it; an empty handle otherwise.
win::Handle remove_or_enter(const std::wstring& path) {
    win::Handle handle = open_entry(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    const bool pinned = static_cast<bool>(handle);
    // Someone else holds it open for deletion: a file or a link can still
    // go, a directory is not entered.
    if (!pinned) handle = open_entry(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!handle) return {};
    const DWORD attributes = make_writable(handle.get());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    if (is_real_directory(attributes)) return pinned ? std::move(handle) : win::Handle{};
    delete_on_close(handle.get());
    return {};
}

struct Level {
    std::size_t path_length; // of the directory's path in the walk's buffer
    win::Handle handle;      // held until the directory is deleted through it
    std::vector<std::wstring> subdirectories;
    bool listed = false;
};

// Deletes the files and links of the directory; gives its subdirectories.
// The listing is read through the handle the walk holds.
std::vector<std::wstring> clear_files(HANDLE directory, std::wstring& path) {
    std::vector<std::wstring> subdirectories;
    const std::size_t length = path.size();
    std::vector<LONGLONG> buffer(8192); // 64 KiB, aligned for the records
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(directory, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
        kind = FileIdBothDirectoryInfo;
        const char* at = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                if (is_real_directory(entry->FileAttributes)) {
                    subdirectories.emplace_back(name);
                } else {
                    path += L'\\';
                    path += name;
                    // A plain file goes by name (DeleteFileW removes a link
                    // itself), the cheap way; anything else through a handle.
                    const bool plain = !(entry->FileAttributes & FILE_ATTRIBUTE_READONLY);
                    if (!(plain && DeleteFileW(path.c_str())) && remove_or_enter(path))
                        subdirectories.emplace_back(name); // a directory by now
                    path.resize(length);
                }
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    return subdirectories;
}

} // namespace

// A mounted folder or a junction inside is a reparse point: it is deleted
// as itself, never entered, so no mount is ever left behind or gone through.
std::optional<std::filesystem::path> remove_tree(const std::filesystem::path& top) noexcept {
    try {
        // One buffer holds the path of the directory being worked on; going
        // down appends a name, going up cuts it off again. Every directory
        // on that path is held open, so the path cannot be redirected.
        std::wstring path = long_form(top.native());
        win::Handle handle = remove_or_enter(path);
        if (!handle) return std::nullopt;
        std::vector<Level> stack;
        stack.push_back({path.size(), std::move(handle), {}, false});
        while (!stack.empty()) {
            Level& level = stack.back();
            if (!level.listed) {
                level.subdirectories = clear_files(level.handle.get(), path);
                level.listed = true;
            } else if (!level.subdirectories.empty()) {
                const std::wstring name = std::move(level.subdirectories.back());
                level.subdirectories.pop_back();
                path += L'\\';
                path += name;
                handle = remove_or_enter(path);
                if (handle) stack.push_back({path.size(), std::move(handle), {}, false});
                else path.resize(level.path_length);
            } else {
                delete_on_close(level.handle.get());
                stack.pop_back(); // closing the handle deletes the directory
                if (!stack.empty()) path.resize(stack.back().path_length);
            }
        }
    } catch (...) {
        // Out of memory: whatever is left stays.
    }
    return std::nullopt;
}

} // namespace platform
