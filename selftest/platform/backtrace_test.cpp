#include "platform/backtrace.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(BacktraceTest, OneNumberedFrameALine) {
    std::string text = platform::capture_backtrace();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        std::string number = std::to_string(index);
        std::string prefix = std::string(4 - std::min<std::size_t>(4, number.size()), ' ') + number + ": ";
        EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    }
    EXPECT_GE(index, 2);
    // The C library's start-up frame carries its symbol name.
    EXPECT_NE(text.find("libc.so"), std::string::npos) << text;
}

} // namespace
