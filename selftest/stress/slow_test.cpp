// A case whose tool runs for over a minute, in a parallel run: one warning
// after 60 seconds, for that case only, and every case is still reported.
// About 65 seconds; labelled "slow" (the quick loop, scripts/test-native.sh
// --quick, leaves it out).
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "selftest/common/expected_cases.h"

namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The tool sleeps 62 seconds for `live pulse-wait 10`, then answers as the
// stand-in does, so the run ends by itself and every case passes.
TEST(LongRunningCase, WarnedOnceAfterSixtySecondsWhileTheOthersFinish) {
    platform::Command command;
    command.program = GOLDEN_LIVE;
    command.args = {"--test-threads=2", "--color=never"};
    command.env_overrides = {{"QUORL_BINARY", STRESS_QUORL}, {"STRESS_MODE", "slow"}};
    const platform::ProcessOutput result = platform::run_process(command);

    EXPECT_EQ(result.status.code, 0) << result.out;
    const std::string warning =
        "test golden_pulse_wait_too_short has been running for over 60 seconds\n";
    EXPECT_EQ(count(result.out, warning), 1u) << result.out;
    EXPECT_EQ(count(result.out, "has been running"), 1u) << result.out;
    // The warning comes while the case runs, before its outcome line.
    const std::size_t warned = result.out.find(warning);
    const std::size_t finished = result.out.find("test golden_pulse_wait_too_short ... ok\n");
    ASSERT_NE(finished, std::string::npos) << result.out;
    EXPECT_LT(warned, finished);
    EXPECT_EQ(count(result.out, " ... ok\n"), selftest::case_count) << result.out;
    EXPECT_TRUE(std::regex_search(
        result.out, std::regex("\ntest result: ok\\. " + std::to_string(selftest::case_count) +
                               " passed; 0 failed; 0 ignored; 0 measured; "
                               "0 filtered out; finished in [0-9]+\\.[0-9]{2}s\n\n$")))
        << result.out;
}

} // namespace
