/*
 * Checks console output, error wording, terminal detection and colour sequences, mostly from
 * outside: a child program does the work and the parent compares its exit code and captured
 * streams. Running a child lets each case choose its own TERM and gives it pipes instead of a
 * terminal. Only the error wording is checked in this process. The expected error numbers are
 * those of Linux.
 */
#include "platform/console.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::Command;

platform::ProcessOutput helper(std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    return platform::run_process(Command{CHILD_HELPER, std::move(args), std::move(env), std::nullopt});
}

TEST(ConsoleTest, WriteAllPassesBytesUnchanged) {
    // The child can finish writing this only if the parent drains the pipe while the child is
    // still running.
    std::string big(100000, 'b'); // more than a pipe holds at once
    auto result = helper({"write", "out\xff\r\n", big});
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.out, "out\xff\r\n");
    EXPECT_EQ(result.err, big);
}

TEST(ConsoleTest, WriteToClosedPipeIsBrokenPipe) {
    auto result = helper({"epipe"});
    EXPECT_EQ(result.status.code, 0);
    // The raw code comes first, then the described text, which repeats the number.
    EXPECT_EQ(result.err, "32 Broken pipe (os error 32)");
}

TEST(ConsoleTest, DescribeUsesTheOsWording) {
    // Both categories must give the same style of text, so callers need not know where a code came
    // from.
    EXPECT_EQ(platform::describe(std::error_code(EPIPE, std::generic_category())), "Broken pipe (os error 32)");
    EXPECT_EQ(platform::describe(std::error_code(ENOSPC, std::system_category())),
              "No space left on device (os error 28)");
}

TEST(ConsoleTest, PipesAreNotTerminals) {
    EXPECT_EQ(helper({"isatty"}).out, "0 0");
}

// Colour comes from the terminal description alone, whether or not standard
// output is a terminal: here it is a pipe.
TEST(ConsoleTest, ColourSequencesFromTheTerminalDescription) {
    const std::string reset = "\x1b(B\x1b[m";
    struct Row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string expected;
    } rows[] = {
        {{"terminal"},
         {{"TERM", "xterm-256color"}},
         "\x1b[31mx" + reset + "\x1b[91mx" + reset + "\x1b[32mx" + reset},
        // Eight colours: bright red does not exist and is left out.
        {{"terminal"}, {{"TERM", "xterm"}}, "\x1b[31mx" + reset + "x" + reset + "\x1b[32mx" + reset},
        {{"terminal"}, {{"TERM", "dumb"}}, "<none>"},
        {{"terminal"}, {{"TERM", ""}}, "<none>"},
        {{"terminal"}, {{"TERM", "golden-no-such-terminal"}}, "<none>"},
        {{"terminal", "unset"}, {}, "<none>"},
    };
    for (const Row& row : rows) {
        auto result = helper(row.args, row.env);
        EXPECT_EQ(result.status.code, 0);
        // The label names the failing TERM value; the empty check keeps the last row from indexing
        // an empty vector.
        EXPECT_EQ(result.out, row.expected) << (row.env.empty() ? "unset" : row.env[0].second);
    }
}

// The same sequences as tput prints for the same description.
TEST(ConsoleTest, SequencesAgreeWithTput) {
    auto tput = [](std::vector<std::string> args) {
        return platform::run_process(Command{"tput", std::move(args), {{"TERM", "xterm-256color"}}, std::nullopt}).out;
    };
    auto ours = helper({"terminal"}, {{"TERM", "xterm-256color"}}).out;
    // The order must mirror the child's output: colour 1, colour 9, colour 2, each followed by "x"
    // and a reset.
    std::string expected = tput({"setaf", "1"}) + "x" + tput({"sgr0"}) + tput({"setaf", "9"}) + "x" + tput({"sgr0"}) +
                           tput({"setaf", "2"}) + "x" + tput({"sgr0"});
    EXPECT_EQ(ours, expected);
}

} // namespace
