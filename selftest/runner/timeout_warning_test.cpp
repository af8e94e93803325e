// A parallel run warns once about a case still running after 60 seconds; a
// serial run never does. Slow by nature: the real deadline is used.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "platform/process.h"

namespace {

std::string run(const std::string& threads) {
    platform::Command command{SAMPLE_SUITE, {threads, "golden_list"}, {}, std::nullopt};
    command.env_overrides = {{"GOLDEN_NOCAPTURE", "0"}, {"SAMPLE_FAIL", ""}, {"SAMPLE_PRINT", ""},
                             {"SAMPLE_SLEEP_MS", "golden_list_empty:62000"}};
    platform::ProcessOutput output = platform::run_process(command);
    EXPECT_EQ(output.status.code, 0);
    EXPECT_EQ(output.err, "");
    return output.out;
}

// On the test's own thread: std::regex built on two threads at once races in
// the library's locale cache.
std::string mask_elapsed(const std::string& report) {
    return std::regex_replace(report, std::regex(R"(finished in [0-9.]+s)"), "finished in X");
}

TEST(TimeoutWarning, OnceInAParallelRunNeverInASerialOne) {
    const std::string tail =
        "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 12 filtered out; finished in X\n\n";
    // Both runs at once: each takes over a minute.
    auto parallel = std::async(std::launch::async, run, "--test-threads=2");
    auto serial = std::async(std::launch::async, run, "--test-threads=1");
    EXPECT_EQ(mask_elapsed(parallel.get()),
              "\nrunning 2 tests\ntest golden_list_psyches_empty ... ok\n"
              "test golden_list_empty has been running for over 60 seconds\n"
              "test golden_list_empty ... ok\n" + tail);
    EXPECT_EQ(mask_elapsed(serial.get()),
              "\nrunning 2 tests\ntest golden_list_empty ... ok\ntest golden_list_psyches_empty ... ok\n" +
                  tail);
}

} // namespace
