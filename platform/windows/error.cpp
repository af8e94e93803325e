/*
 * Builds an Error whose text is the system's message plus "(os error 5)", for example.
 */
#include "platform/error.h"

#include "platform/windows/wide.h"

namespace platform {

Error Error::from_os(int code) {
    return Error(code, win::system_message(static_cast<DWORD>(code)) + " (os error " +
                           std::to_string(code) + ")");
}

} // namespace platform
