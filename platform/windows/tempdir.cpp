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

// No owner records on Windows yet: a process killed outright leaves its
// homes there (its tools end with its job objects).
std::optional<OwnerRecord> open_owner_record(const std::filesystem::path&) noexcept { return std::nullopt; }
void append_owner_record(const OwnerRecord&, std::string_view) noexcept {}
void close_owner_record(const OwnerRecord&) noexcept {}
void sweep_owner_records(const std::filesystem::path&) noexcept {}

} // namespace detail

} // namespace platform
