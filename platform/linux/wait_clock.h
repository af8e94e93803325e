#pragma once
// The one clock every wait here is measured on, and the timeout poll takes.
#include <algorithm>
#include <chrono>

namespace platform::lin {

using Clock = std::chrono::steady_clock;

// Milliseconds from `now` until `when`, rounded up, for poll: 0 once it has
// passed, and at most an hour (poll takes an int; a longer wait wakes and
// waits again).
inline int millis_until(Clock::time_point when, Clock::time_point now = Clock::now()) {
    if (when <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

} // namespace platform::lin
