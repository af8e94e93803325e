// The wake every run polls, and a wait status as the tool's exit status.
#include "platform/linux/run_reading.h"

#include "platform/error.h"

#include <fcntl.h>
#include <sys/wait.h>

namespace platform::lin {

Wake& wake() {
    // Never deleted, so the descriptors stay usable even while static objects are destroyed at
    // exit.
    static Wake* const instance = new Wake;
    // If a step throws, the flag stays unset and the next call tries again.
    std::call_once(instance->once, [] {
        Pipe pipe;
        open_pipe(pipe);
        // With the pipe full, wake_all() then fails at once instead of blocking.
        if (::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK) != 0) throw Error::from_os(errno);
        instance->read = pipe.read.release();
        instance->write = pipe.write.release();
    });
    return *instance;
}

void wake_all() noexcept {
    const char byte = 1;
    (void)!::write(wake().write, &byte, 1);
}

ExitStatus exit_status(int status) {
    ExitStatus result;
    // Exit 3 sets code to 3; death by SIGKILL sets signal to 9.
    if (WIFEXITED(status)) result.code = static_cast<std::int32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

} // namespace platform::lin
