#include "runner/capture.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/spill.h"
#include "platform/tempdir.h"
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

namespace {

std::string missing_note(std::uint64_t missing, const std::string& why) {
    return "\n[output cut short: its last " + std::to_string(missing) + " bytes are missing, because " + why +
           "]\n";
}

std::string spill_trouble(const platform::Error& e) {
    std::string folder;
    try {
        folder = " in " + platform::path_to_utf8(platform::temp_directory());
    } catch (const platform::Error&) {
    }
    return "the scratch file that holds it" + folder + " could not take them: " + e.description();
}

} // namespace

void CapturedOutput::cut(std::uint64_t lost, const std::string& why) {
    missing_ += lost;
    if (missing_note_.empty()) missing_note_ = why;
}

void CapturedOutput::spill() {
    std::shared_ptr<platform::SpillFile> file;
    try {
        file = std::make_shared<platform::SpillFile>(platform::SpillFile::create());
    } catch (const platform::Error&) {
        // No file to be had (a folder that cannot be written): the output
        // stays in memory, as it would without the file.
        no_file_ = true;
        return;
    }
    try {
        file->append(text_);
    } catch (const platform::Error& e) {
        // The disk is full already: what is held stays in memory, and
        // nothing more is kept.
        no_file_ = true;
        cut(0, spill_trouble(e));
        return;
    }
    length_ = file->size();
    file_ = std::move(file);
    std::string().swap(text_);
}

void CapturedOutput::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!missing_note_.empty()) {
        missing_ += bytes.size();
        return;
    }
    if (file_ && file_->size() != length_) {
        // A copy wrote past this one's bytes: this one goes on in memory.
        text_ = read_all();
        file_.reset();
        length_ = 0;
    }
    if (file_) {
        const std::uint64_t before = file_->size();
        try {
            file_->append(bytes);
        } catch (const platform::Error& e) {
            // Whatever part of the bytes the file took is kept exactly; the
            // rest, and everything after it, is missing.
            cut(bytes.size() - (file_->size() - before), spill_trouble(e));
        }
        length_ = file_->size();
        return;
    }
    text_.append(bytes);
    if (text_.size() > spill_threshold && !no_file_) spill();
}

void CapturedOutput::append(std::string&& bytes) {
    if (!file_ && text_.empty() && missing_note_.empty()) {
        text_ = std::move(bytes);
        if (text_.size() > spill_threshold && !no_file_) spill();
        return;
    }
    append(std::string_view(bytes));
}

std::uint64_t CapturedOutput::size() const {
    const std::uint64_t kept = file_ ? length_ : text_.size();
    if (missing_ == 0) return kept;
    return kept + missing_note(missing_, missing_note_).size();
}

std::string CapturedOutput::read_all() const {
    if (in_memory()) return text_;
    std::string all;
    all.reserve(static_cast<std::size_t>(size()));
    read_parts([&](std::string_view part) { all.append(part); });
    return all;
}

void CapturedOutput::read_parts(const std::function<void(std::string_view)>& part) const {
    read_from(0, [&](std::string_view piece) {
        part(piece);
        return true;
    });
}

void CapturedOutput::read_from(std::uint64_t from, const std::function<bool(std::string_view)>& part) const {
    const std::uint64_t kept = file_ ? length_ : text_.size();
    if (!file_) {
        for (std::uint64_t at = from; at < kept;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kept - at, spill_threshold));
            if (!part(std::string_view(text_).substr(static_cast<std::size_t>(at), n))) return;
            at += n;
        }
    } else if (from < kept) {
        std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kept - from, spill_threshold)), '\0');
        for (std::uint64_t at = from; at < kept;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kept - at, buffer.size()));
            std::size_t n = 0;
            try {
                n = file_->read_at(at, buffer.data(), want);
            } catch (const platform::Error& e) {
                // Reported as the report's own write failures are.
                throw IoError(e.description());
            }
            if (n == 0) throw IoError("the captured output ended early");
            if (!part(std::string_view(buffer.data(), n))) return;
            at += n;
        }
    }
    if (missing_ == 0) return;
    const std::string note = missing_note(missing_, missing_note_);
    if (from < kept + note.size()) part(std::string_view(note).substr(static_cast<std::size_t>(from > kept ? from - kept : 0)));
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
