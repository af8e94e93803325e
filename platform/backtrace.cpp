// The frame format shared by every platform.
#include "platform/backtrace.h"

#include <cstdio>

namespace platform {

std::string format_frames(const std::vector<StackFrame>& frames, std::size_t first_number) {
    std::string text;
    std::size_t number = first_number;
    for (const StackFrame& frame : frames) {
        std::string index = std::to_string(number++);
        // Pads to width four, so 7 becomes "   7"; the guard keeps the unsigned subtraction from
        // wrapping once an index has five digits.
        if (index.size() < 4) index.insert(0, 4 - index.size(), ' ');
        text += index + ": " + (frame.function.empty() ? "??" : frame.function);
        if (!frame.file.empty()) {
            text += " at " + frame.file + ":" + std::to_string(frame.line);
        } else {
            char offset[40];
            // A 64-bit offset needs at most 22 of the 40 bytes, terminator included. Module "app"
            // with offset 0x1f gives " in app+0x1f".
            std::snprintf(offset, sizeof offset, frame.module.empty() ? " (0x%llx)" : "+0x%llx",
                          static_cast<unsigned long long>(frame.offset));
            text += frame.module.empty() ? std::string(offset) : " in " + frame.module + offset;
        }
        text += "\n";
    }
    return text;
}

// Dropping its own frame makes the caller number 0; an empty stack skips the erase, which would be
// undefined, and gives an empty string.
std::string capture_backtrace() {
    std::vector<StackFrame> frames = capture_stack();
    // The first frame is this function.
    if (!frames.empty()) frames.erase(frames.begin());
    return format_frames(frames);
}

} // namespace platform
