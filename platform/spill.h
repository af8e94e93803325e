#pragma once
// A nameless scratch file under the system temporary directory, for data too
// large to keep in memory. It leaves nothing behind however the process ends:
// on POSIX its name is removed as soon as it is made, on Windows it is
// deleted when its handle closes (which the system does for a killed process).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace platform {

class SpillFile {
public:
    // Throws platform::Error.
    static SpillFile create();

    SpillFile(SpillFile&& other) noexcept
        : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}
    SpillFile& operator=(SpillFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() { close(); }

    // Adds the bytes at the end. Throws platform::Error; size() then counts
    // exactly the bytes the file took before the error.
    void append(std::string_view bytes);
    // Reads up to `size` bytes from `offset`; returns how many were read
    // (0 at the end). Throws platform::Error.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
    std::uint64_t size() const noexcept { return size_; }

private:
    explicit SpillFile(std::intptr_t handle) : handle_(handle) {}
    void close() noexcept;
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
};

} // namespace platform
