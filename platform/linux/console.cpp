/*
 * Writes bytes to stdout or stderr and colours stdout with sequences from the terminal
 * description. open_stdout_terminal loads those sequences once into a Terminal, whose calls then
 * go through write_all straight to the descriptor, with no buffer between. Write failures come
 * back as error codes, which describe turns into text.
 */
#include "platform/console.h"

#include "platform/error.h"
#include "platform/linux/terminfo.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace platform {
namespace {

int fd_of(Stream stream) { return stream == Stream::out ? 1 : 2; }

// Colour sequences taken from the terminal description when it was opened,
// so colouring needs no library calls.
class TerminfoTerminal final : public Terminal {
public:
    TerminfoTerminal(std::vector<std::string> foregrounds, std::string reset)
        : foregrounds_(std::move(foregrounds)), reset_(std::move(reset)) {}

    std::error_code set_foreground(int colour) override {
        // A colour the terminal does not have is left out, not approximated.
        if (colour < 0 || static_cast<std::size_t>(colour) >= foregrounds_.size()) return {};
        return write_all(Stream::out, foregrounds_[static_cast<std::size_t>(colour)]);
    }

    std::error_code reset() override { return write_all(Stream::out, reset_); }

private:
    // Indexed by colour number, so 8 entries accept 0 to 7.
    std::vector<std::string> foregrounds_;
    std::string reset_;
};

} // namespace

std::error_code write_all(Stream stream, std::string_view bytes) noexcept {
    int fd = fd_of(stream);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // After a short write, say 4 of 10 bytes, the next call offers the other 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Retrying when nothing is taken could loop for ever.
            return std::error_code(EIO, std::generic_category());
        } else if (errno != EINTR) {
            // EINTR alone is not returned: the same bytes are offered again.
            return std::error_code(errno, std::generic_category());
        }
    }
    return {};
}

std::string describe(const std::error_code& error) {
    // Codes of these categories go through from_os, which appends the number, as in "(os error 5)"
    // for EIO.
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return Error::from_os(error.value()).description();
    return error.message();
}

bool is_terminal(Stream stream) noexcept { return ::isatty(fd_of(stream)) == 1; }

std::unique_ptr<Terminal> open_stdout_terminal() {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') return nullptr;

    auto colours = terminfo::load(term);
    // Null tells the caller there are no sequences to colour with.
    if (!colours) return nullptr;
    return std::make_unique<TerminfoTerminal>(std::move(colours->foregrounds), std::move(colours->reset));
}

} // namespace platform
