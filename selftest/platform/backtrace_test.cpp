/*
 * Checks stack capture on the live stack and frame formatting on hand-made frames, whose exact
 * text can be compared because nothing in it depends on the build.
 */
#include "platform/backtrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace {

TEST(BacktraceTest, NamesTheCallerWithItsSourcePosition) {
    const std::vector<platform::StackFrame> frames = platform::capture_stack();
    // Stops the test here on a short stack, since frames[0] is read below.
    ASSERT_GE(frames.size(), 2u);
    // The first frame is this test's body, demangled, with its file and line.
    EXPECT_NE(frames[0].function.find("BacktraceTest_NamesTheCallerWithItsSourcePosition_Test::TestBody()"),
              std::string::npos)
        << frames[0].function;
    EXPECT_NE(frames[0].file.find("backtrace_test.cpp"), std::string::npos) << frames[0].file;
    EXPECT_GT(frames[0].line, 0u);
    // rfind from position 0 is a prefix test, so libc.so.6 matches; the walk must get beyond the
    // test binary's own frames.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const auto& f) { return f.module.rfind("libc.so", 0) == 0; }));
}

TEST(BacktraceTest, OneNumberedFrameALine) {
    std::string text = platform::capture_backtrace();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        std::string number = std::to_string(index);
        // Right-aligns the number to four columns: 7 gets three spaces, 12 gets two. The min keeps
        // the unsigned subtraction from wrapping at five digits.
        std::string prefix = std::string(4 - std::min<std::size_t>(4, number.size()), ' ') + number + ": ";
        EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
        static const std::regex frame(R"( *[0-9]+: .+ (at .+:[0-9]+|in .+\+0x[0-9a-f]+|\(0x[0-9a-f]+\)))");
        EXPECT_TRUE(std::regex_match(line, frame)) << line;
    }
    EXPECT_GE(index, 2);
    EXPECT_NE(text.find("OneNumberedFrameALine"), std::string::npos) << text;
}

TEST(BacktraceTest, FramesWithoutASourcePositionShowModuleAndOffset) {
    EXPECT_EQ(platform::format_frames({{"", "", 0, "libc.so.6", 0x1098ec},
                                       {"start", "", 0, "a.out", 0x10},
                                       {"f()", "src/f.cpp", 12, "a.out", 0x20},
                                       {"", "", 0, "", 0}},
                                      9),
              "   9: ?? in libc.so.6+0x1098ec\n  10: start in a.out+0x10\n  11: f() at src/f.cpp:12\n"
              "  12: ?? (0x0)\n");
}

} // namespace
