#include "console.h"

#include <cstdio>

#ifdef _WIN32
// The C runtime's text mode would turn every LF into CR LF.
#include <fcntl.h>
#include <io.h>
#endif

namespace quorl {

void binary_stdio() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void out(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

void err(std::string_view bytes) {
    std::fflush(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

bool finish_output() {
    const bool out_ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    std::fflush(stderr);
    return out_ok;
}

} // namespace quorl
