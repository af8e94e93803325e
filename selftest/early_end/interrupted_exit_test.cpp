// How an interrupted program ends, as its parent sees it: by the same signal
// again on POSIX, with STATUS_CONTROL_C_EXIT on Windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace {

platform::ExitStatus run_child(int code) {
    platform::Command command;
    command.program = INTERRUPTED_EXIT_CHILD;
    command.args = {std::to_string(code)};
    return platform::run_process(command).status;
}

#ifdef _WIN32
TEST(InterruptedExit, EndsWithStatusControlCExit) {
    for (int event : {0, 1, 2}) { // Ctrl-C, Ctrl-Break, console close
        const platform::ExitStatus status = run_child(event);
        EXPECT_EQ(status.code, static_cast<std::int32_t>(0xC000013A)) << "event " << event;
    }
}
#else
TEST(InterruptedExit, EndsBySignalAgain) {
    for (int signal : {2, 15, 1}) { // SIGINT, SIGTERM, SIGHUP
        const platform::ExitStatus status = run_child(signal);
        EXPECT_FALSE(status.code.has_value()) << "signal " << signal;
        EXPECT_EQ(status.signal, signal);
    }
}
#endif

} // namespace
