/*
 * Turns a case's integer status into a CaseResult; zero yields the default, successful one.
 */
#include "runner/case.h"

namespace runner {

CaseResult termination_result(int status) {
    if (status == 0) return {};
    return {false, "the test returned a termination value with a non-zero status code (" +
                       std::to_string(status) + ") which indicates a failure"};
}

} // namespace runner
