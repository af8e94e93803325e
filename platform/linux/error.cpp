#include "platform/error.h"

#include <cstring>

namespace platform {

Error Error::from_os(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return Error(code, std::string(text) + " (os error " + std::to_string(code) + ")");
}

} // namespace platform
