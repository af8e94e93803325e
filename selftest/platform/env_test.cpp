/*
 * Checks that arguments and environment variables come back as UTF-8 or as nothing, and that a
 * closed standard output is usable again. Malformed values go through a child process, whose
 * printed markers show what it received.
 */
#include "platform/env.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

using platform::Command;

TEST(EnvTest, ProcessArgumentsAsUtf8OrNothing) {
    // The last three are malformed: a byte UTF-8 never uses, an overlong "/", and an encoded
    // surrogate.
    Command command{CHILD_HELPER, {"pargs", "plain", "", "two words", "ü€😀", "bad\xff", "\xc0\xaf", "\xed\xa0\x80"}, {},
                    std::nullopt};
    auto result = platform::run_process(command);
    EXPECT_EQ(result.out, "[plain]\n[]\n[two words]\n[ü€😀]\n[<invalid>]\n[<invalid>]\n[<invalid>]\n");
}

TEST(EnvTest, OwnArgumentsStartWithTheProgram) {
    auto args = platform::process_args();
    ASSERT_FALSE(args.empty());
    ASSERT_TRUE(args[0].has_value());
    EXPECT_NE(args[0]->find("platform_tests"), std::string::npos);
}

TEST(EnvTest, VariablesAbsentOrNotUtf8AreNothing) {
    // An empty value must stay distinct from an absent one. The last row is cut short: e2
    // announces three bytes but only two follow.
    struct Row {
        std::string value;
        std::string expected;
    } rows[] = {
        {"plain", "plain"}, {"", ""}, {"ü", "ü"}, {"\xff", "<unset>"}, {"a\xe2\x82", "<unset>"},
    };
    for (const Row& row : rows) {
        Command command{CHILD_HELPER, {"env", "GOLDEN_PLATFORM_VALUE"}, {{"GOLDEN_PLATFORM_VALUE", row.value}},
                        std::nullopt};
        EXPECT_EQ(platform::run_process(command).out, row.expected) << row.value;
    }
    ::unsetenv("GOLDEN_PLATFORM_NEVER_SET");
    EXPECT_EQ(platform::env_var("GOLDEN_PLATFORM_NEVER_SET"), std::nullopt);
}

TEST(EnvTest, ClosedStandardStreamIsReopenedOnNullDevice) {
    auto result = platform::run_process(Command{CHILD_HELPER, {"closed-stdout"}, {}, std::nullopt});
    // The verdict comes through stderr, as stdout is the stream under test.
    EXPECT_EQ(result.err, "above written");
    EXPECT_EQ(result.out, "");
}

} // namespace
