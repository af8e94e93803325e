#include "runner/capture.h"

#include <iostream>
#include <mutex>
#include <streambuf>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/spill.h"
#include "runner/report.h"

namespace runner {

namespace {

thread_local CapturedOutput* capture_target = nullptr;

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

CapturedOutput::CapturedOutput() = default;
CapturedOutput::CapturedOutput(CapturedOutput&&) noexcept = default;
CapturedOutput& CapturedOutput::operator=(CapturedOutput&&) noexcept = default;
CapturedOutput::CapturedOutput(const CapturedOutput&) = default;
CapturedOutput& CapturedOutput::operator=(const CapturedOutput&) = default;
CapturedOutput::~CapturedOutput() = default;

void CapturedOutput::spill() {
    try {
        auto file = std::make_shared<platform::SpillFile>(platform::SpillFile::create());
        file->append(text_);
        file_ = std::move(file);
        std::string().swap(text_);
    } catch (const platform::Error&) {
        // No room on disk: the output stays in memory, as it would without the file.
    }
}

void CapturedOutput::append(std::string_view bytes) {
    if (file_ && file_.use_count() > 1) {
        // Shared with a copy: this one goes on with a file of its own.
        text_ = read_all();
        file_.reset();
    }
    if (file_) {
        try {
            file_->append(bytes);
            return;
        } catch (const platform::Error&) {
            // Back to memory from here on, with what the file holds so far
            // (if it can still be read).
            try {
                text_ = read_all();
            } catch (const IoError&) {
            }
            file_.reset();
        }
    }
    text_.append(bytes);
    if (text_.size() > spill_threshold) spill();
}

void CapturedOutput::append(std::string&& bytes) {
    if (!file_ && text_.empty()) {
        text_ = std::move(bytes);
        if (text_.size() > spill_threshold) spill();
        return;
    }
    append(std::string_view(bytes));
}

bool CapturedOutput::empty() const noexcept { return file_ ? file_->size() == 0 : text_.empty(); }

std::string CapturedOutput::read_all() const {
    if (!file_) return text_;
    std::string all;
    all.reserve(static_cast<std::size_t>(file_->size()));
    read_parts([&](std::string_view part) { all.append(part); });
    return all;
}

void CapturedOutput::read_parts(const std::function<void(std::string_view)>& part) const {
    if (!file_) {
        if (!text_.empty()) part(text_);
        return;
    }
    std::string buffer(spill_threshold, '\0');
    for (std::uint64_t at = 0; at < file_->size();) {
        std::size_t n = 0;
        try {
            n = file_->read_at(at, buffer.data(), buffer.size());
        } catch (const platform::Error& e) {
            // Reported as the report's own write failures are.
            throw IoError(e.description());
        }
        if (n == 0) throw IoError("the captured output ended early");
        part(std::string_view(buffer.data(), n));
        at += n;
    }
}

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

ThreadCapture::ThreadCapture(CapturedOutput& buffer) : previous_(capture_target) {
    capture_target = &buffer;
}

ThreadCapture::~ThreadCapture() { capture_target = previous_; }

bool capture_text(std::string& text) {
    if (capture_target == nullptr) return false;
    capture_target->append(std::move(text));
    return true;
}

bool capturing() noexcept { return capture_target != nullptr; }

} // namespace runner
