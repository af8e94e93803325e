// platform::ThreadLocal: each thread's object is its own, and its destructor
// runs once, at the thread's end, on storage still holding what the thread
// left there, while other threads allocate and free blocks of its size (with
// a MinGW `thread_local` that storage is already freed and reused by then).
#include "platform/thread_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> destroyed{0};
std::atomic<int> damaged{0};

struct Marked {
    static constexpr std::size_t size = 256;
    unsigned char marks[size];
    std::string text;
    int owner = 0;

    Marked() { std::memset(marks, 0xA5, size); }
    ~Marked() {
        bool whole = text == std::string(100, static_cast<char>('a' + owner % 26));
        for (unsigned char mark : marks) whole = whole && mark == 0xA5;
        if (!whole) damaged.fetch_add(1);
        destroyed.fetch_add(1);
    }
};

constinit platform::ThreadLocal<Marked> marked;

TEST(ThreadLocalTest, DestroyedOnceAtThreadEndOnIntactStorage) {
    destroyed = 0;
    damaged = 0;
    std::atomic<bool> done{false};
    // Blocks the size of the object come and go beside the ending threads.
    std::thread churn([&] {
        while (!done.load()) {
            std::vector<std::unique_ptr<unsigned char[]>> blocks;
            for (int i = 0; i < 64; ++i) {
                blocks.emplace_back(new unsigned char[sizeof(Marked) + 16]);
                std::memset(blocks.back().get(), 0x5A, sizeof(Marked) + 16);
            }
        }
    });
    constexpr int rounds = 300;
    int mixed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::thread([round, &mixed] {
            Marked& mine = *marked;
            if (mine.owner != 0 || !mine.text.empty()) ++mixed; // another thread's object
            mine.owner = round;
            mine.text.assign(100, static_cast<char>('a' + round % 26));
        }).join();
    }
    done = true;
    churn.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(destroyed.load(), rounds);
    EXPECT_EQ(damaged.load(), 0);
}

TEST(ThreadLocalTest, EachThreadSeesItsOwnObject) {
    Marked& here = *marked;
    here.owner = -1;
    Marked* there = nullptr;
    int there_owner = 1;
    std::thread([&] {
        there = &marked.get();
        there_owner = there->owner;
    }).join();
    EXPECT_NE(there, &here);
    EXPECT_EQ(there_owner, 0);
    EXPECT_EQ(marked->owner, -1);
    here.owner = 0;
}

} // namespace
