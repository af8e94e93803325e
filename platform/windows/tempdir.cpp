#include "platform/tempdir.h"

#include "platform/error.h"
#include "platform/tempdir_os.h"
#include "platform/windows/wide.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// The record is held open without sharing write or delete access for the
// process's life: another process can read it, but not open it for deleting,
// until the owner is gone (a hard kill included, which closes the handle).
std::optional<OwnerRecord> open_owner_record(const std::filesystem::path& parent) noexcept {
    try {
        const std::filesystem::path path = parent / (".golden_live-" + random_name().substr(4) + ".owner");
        HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | DELETE | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        return OwnerRecord{reinterpret_cast<std::intptr_t>(file), path};
    } catch (...) {
        return std::nullopt;
    }
}

void append_owner_record(const OwnerRecord& record, std::string_view line) noexcept {
    DWORD written = 0;
    WriteFile(reinterpret_cast<HANDLE>(record.handle), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
}

void close_owner_record(const OwnerRecord& record) noexcept {
    const HANDLE file = reinterpret_cast<HANDLE>(record.handle);
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
    CloseHandle(file);
}


namespace {

// The whole record, or nothing when it is larger than any run writes (or
// cannot be read): such a record is left alone.
std::optional<std::string> read_record(HANDLE file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) > owner_record_limit)
        return std::nullopt;
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) {
        if (text.size() + got > owner_record_limit) return std::nullopt;
        text.append(buf, got);
    }
    return text;
}

bool is_record_name(const std::wstring& name) {
    return name.size() > 19 && name.rfind(L".golden_live-", 0) == 0 && name.compare(name.size() - 6, 6, L".owner") == 0;
}

} // namespace

// Homes are made in the user's own temporary folder, private to the user.
bool owned_by_current_user(const std::filesystem::path& path) noexcept {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void sweep_owner_records(const std::filesystem::path& parent) noexcept {
    std::vector<std::pair<HANDLE, std::string>> dead;
    try {
        // First every record: the homes that live runs list are spared
        // whatever a dead record says.
        std::set<std::string, std::less<>> live;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
            if (!is_record_name(entry.path().filename().wstring())) continue;
            // Opening it for deleting fails while its owner runs.
            HANDLE file = CreateFileW(entry.path().c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                std::optional<std::string> text = read_record(file);
                if (!text) {
                    CloseHandle(file);
                    continue;
                }
                dead.emplace_back(file, std::move(*text));
                continue;
            }
            file = CreateFileW(entry.path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file == INVALID_HANDLE_VALUE) continue;
            if (std::optional<std::string> text = read_record(file)) live.merge(made_homes(*text));
            CloseHandle(file);
        }
        for (auto& [file, text] : dead) {
            // What could not be removed stays listed for the next run.
            if (remove_listed_homes(parent, text, live)) {
                close_owner_record(OwnerRecord{reinterpret_cast<std::intptr_t>(file), {}});
                file = INVALID_HANDLE_VALUE;
            }
        }
    } catch (...) {
        // Out of memory or an unreadable folder: the records stay for another run.
    }
    for (const auto& entry : dead)
        if (entry.first != INVALID_HANDLE_VALUE) CloseHandle(entry.first);
}

} // namespace detail

} // namespace platform
