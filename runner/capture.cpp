#include "runner/capture.h"

#include <iostream>
#include <mutex>
#include <streambuf>

#include "platform/console.h"

namespace runner {

namespace {

thread_local std::string* capture_target = nullptr;

// No put area: every character and every block reaches xsputn/overflow at
// once, so uncaptured output is never held back behind the report.
class RoutingBuf : public std::streambuf {
public:
    explicit RoutingBuf(platform::Stream stream) : stream_(stream) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        char c = traits_type::to_char_type(ch);
        emit(std::string_view(&c, 1));
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n > 0) emit(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }

private:
    void emit(std::string_view bytes) {
        if (capture_target != nullptr) {
            capture_target->append(bytes);
            return;
        }
        // A failed write is not reported: a bad state on the shared stream
        // object would silence every other case's output, captured or not.
        (void)platform::write_all(stream_, bytes);
    }

    platform::Stream stream_;
};

struct Installed {
    std::mutex mutex;
    int count = 0;
    RoutingBuf out{platform::Stream::out};
    RoutingBuf err{platform::Stream::err};
    std::streambuf* old_cout = nullptr;
    std::streambuf* old_cerr = nullptr;
    std::streambuf* old_clog = nullptr;
};

Installed& installed() {
    // Never destroyed: std::cout may still be flushed during static
    // destruction after a process ends without restoring the buffers.
    static Installed* state = new Installed;
    return *state;
}

} // namespace

CaptureInstall::CaptureInstall() {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (s.count++ == 0) {
        std::cout.flush();
        std::cerr.flush();
        std::clog.flush();
        s.old_cout = std::cout.rdbuf(&s.out);
        s.old_cerr = std::cerr.rdbuf(&s.err);
        s.old_clog = std::clog.rdbuf(&s.err);
    }
}

CaptureInstall::~CaptureInstall() {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (--s.count == 0) {
        std::cout.rdbuf(s.old_cout);
        std::cerr.rdbuf(s.old_cerr);
        std::clog.rdbuf(s.old_clog);
    }
}

ThreadCapture::ThreadCapture(std::string& buffer) : previous_(capture_target) {
    capture_target = &buffer;
}

ThreadCapture::~ThreadCapture() { capture_target = previous_; }

bool capture_text(std::string& text) {
    if (capture_target == nullptr) return false;
    if (capture_target->empty())
        *capture_target = std::move(text);
    else
        capture_target->append(text);
    return true;
}

} // namespace runner
