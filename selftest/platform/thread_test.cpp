/*
 * Checks the thread name and the processor count that the platform layer gives against what the
 * system reports.
 */
#include "platform/process.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <thread>

#include <pthread.h>

namespace {

// Sets and reads the name inside a short-lived thread, so the test's own thread keeps its name;
// join makes `seen` ready to return.
std::string name_after(std::string_view requested) {
    std::string seen;
    std::thread([&] {
        platform::set_current_thread_name(requested);
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    }).join();
    return seen;
}

TEST(ThreadTest, NamesAreCutToFifteenBytesAtACharacterBoundary) {
    // The last row passes its length, 9, so the text after the NUL really reaches the call.
    struct Row {
        std::string requested;
        std::string expected;
    } rows[] = {
        {"short", "short"},
        {"exactly_15_byte", "exactly_15_byte"},
        {"golden_list_empty_and_more", "golden_list_emp"},
        {"abcdefghijklmnö", "abcdefghijklmn"}, // ö would take bytes 15 and 16
        {"abcdefghijklmö", "abcdefghijklmö"},   // exactly 15 bytes
        {std::string("nul\0after", 9), "nul"},
    };
    for (const Row& row : rows) EXPECT_EQ(name_after(row.requested), row.expected) << row.requested;
}

TEST(ThreadTest, ParallelismFollowsTheAffinityMask) {
    auto count = platform::available_parallelism();
    ASSERT_TRUE(count.has_value());
    EXPECT_GE(*count, 1u);
    EXPECT_LE(*count, std::thread::hardware_concurrency());
    // Run in a child process, so a restricted mask there leaves this process alone.
    auto restricted =
        platform::run_process(platform::Command{CHILD_HELPER, {"parallelism-one"}, {}, std::nullopt});
    EXPECT_EQ(restricted.out, "1");
}

} // namespace
