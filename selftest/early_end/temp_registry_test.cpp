// Removing every live temporary directory at once, as a run that ends early
// does, while an owner on another thread still writes into its directory
// (and recreates it), or makes it anew and holds it past the removal's
// grace. The registry stays closed afterwards, so this program
// holds this one test.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tempdir.h"

namespace fs = std::filesystem;

TEST(RemoveAllTempDirs, RemovesEveryLiveDirectoryAndRefusesNewOnes) {
    // The parent is not an owner of ours, so it stays to be looked at.
    const fs::path parent =
        platform::temp_directory() / ("registry_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(parent);

    platform::TempDir released = platform::TempDir::create_in(parent);
    platform::TempDir held = platform::TempDir::create_in(parent);
    platform::create_directories(held.path() / "a" / "b");
    platform::write_file(held.path() / "a" / "b" / "file", "text");
    platform::write_file(held.path() / "read-only", "text");
    fs::permissions(held.path() / "read-only", fs::perms::owner_read);
    { platform::TempDir gone = std::move(released); }

    // An owner that keeps writing into its directory until new directories
    // are refused, then lets go of it.
    std::atomic<int> writes{0};
    std::thread owner([&] {
        platform::TempDir dir = platform::TempDir::create_in(parent);
        for (;;) {
            try {
                platform::create_directories(dir.path() / "sub");
                platform::write_file(dir.path() / "sub" / std::to_string(writes.load()), "x");
                ++writes;
            } catch (const platform::Error&) {
            }
            try {
                platform::TempDir probe = platform::TempDir::create_in(parent);
            } catch (const platform::Error&) {
                return;
            }
        }
    });
    // An owner that writes into its directory once more after it was
    // removed, making it anew, and lets go of it only after the removal has
    // given up waiting for it (as a case whose tool is slow to start does).
    std::promise<void> let_go;
    std::atomic<bool> slow_made{false};
    std::thread slow([&parent, &slow_made, done = let_go.get_future()] {
        platform::TempDir dir = platform::TempDir::create_in(parent);
        slow_made = true;
        std::error_code error;
        while (fs::exists(dir.path(), error)) std::this_thread::yield();
        try {
            platform::create_directories(dir.path() / "late");
        } catch (const platform::Error&) {
        }
        done.wait();
    });
    while (writes.load() < 10 || !slow_made.load()) std::this_thread::yield();

    platform::remove_all_temp_dirs();
    std::vector<std::string> left_at_return;
    for (const auto& entry : fs::directory_iterator(parent))
        left_at_return.push_back(entry.path().filename().string());
    let_go.set_value();
    slow.join();
    owner.join();
    EXPECT_TRUE(left_at_return.empty()) << left_at_return.front();

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(parent)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_THROW(platform::TempDir::create_in(parent), platform::Error);
    fs::remove_all(parent);
}
