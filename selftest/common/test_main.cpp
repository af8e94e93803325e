// The self-tests' main: GoogleTest's, except that a program in which nothing
// failed but a case was skipped ends with status 77, which ctest shows as
// skipped (SKIP_RETURN_CODE, cmake/golden_tests.cmake), after one line
// "skipped: CASE: REASON" per skipped case for the test scripts' summary.
// A failure keeps status 1: a skip never hides it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int skipped_status = 77;

// The reason given to GTEST_SKIP, on one line.
std::string skip_reason(const testing::TestResult& result) {
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped()) reason += part.message();
    }
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    return reason.empty() ? "(no reason given)" : reason;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (status != 0 || unit.skipped_test_count() == 0) return status;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            if (info.result()->Skipped())
                std::printf("skipped: %s.%s: %s\n", suite.name(), info.name(), skip_reason(*info.result()).c_str());
        }
    }
    std::fflush(stdout);
    return skipped_status;
}
