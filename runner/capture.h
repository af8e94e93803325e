#pragma once
// Capture of what a case prints. std::cout, std::cerr and std::clog are
// pointed at unbuffered stream buffers of ours: on a thread that has a
// capture buffer they append to it (both streams into one buffer, in write
// order), elsewhere they write straight to the process's stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/spill.h"

namespace runner {

// What a case wrote. Kept in memory up to spill_threshold bytes; beyond that
// it moves to a nameless temporary file, so that a report of hundreds of
// megabytes is not held in memory next to the output it describes. Should
// the file not be made, everything stays in memory.
class CapturedOutput {
public:
    static constexpr std::size_t spill_threshold = 1u << 20;

    CapturedOutput();
    // A text of its own, held in memory.
    CapturedOutput(std::string text) : text_(std::move(text)) {}
    CapturedOutput(const char* text) : text_(text) {}
    CapturedOutput(CapturedOutput&&) noexcept;
    CapturedOutput& operator=(CapturedOutput&&) noexcept;
    // A copy shares the file until one of them is written to.
    CapturedOutput(const CapturedOutput&);
    CapturedOutput& operator=(const CapturedOutput&);
    ~CapturedOutput();

    void append(std::string_view bytes);
    // Moved in when nothing is held yet, so a large text is not copied.
    void append(std::string&& bytes);

    bool empty() const noexcept;
    bool spilled() const noexcept { return file_ != nullptr; }
    // Everything written, when not spilled.
    const std::string& text() const noexcept { return text_; }
    // Everything written, read back whole. Throws IoError when the file
    // cannot be read.
    std::string read_all() const;
    // Hands everything written to `part`, in pieces of at most a MiB. Throws
    // IoError when the file cannot be read.
    void read_parts(const std::function<void(std::string_view)>& part) const;

private:
    void spill();
    std::string text_;
    std::shared_ptr<platform::SpillFile> file_;
};

// Installs the stream buffers for as long as the guard lives (the first
// guard installs, the last one restores the originals).
class CaptureInstall {
public:
    CaptureInstall();
    ~CaptureInstall();
    CaptureInstall(const CaptureInstall&) = delete;
    CaptureInstall& operator=(const CaptureInstall&) = delete;
};

// Routes the calling thread's standard output and error into `buffer` until
// the guard ends. `buffer` must outlive the guard.
class ThreadCapture {
public:
    explicit ThreadCapture(CapturedOutput& buffer);
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture&) = delete;
    ThreadCapture& operator=(const ThreadCapture&) = delete;

private:
    CapturedOutput* previous_;
};

// Hands text to the calling thread's capture buffer: appended to it, or moved
// in when the buffer is still empty, so a large notice is not copied. Returns
// false, leaving the text alone, when the thread's output is not captured.
bool capture_text(std::string& text);

// Whether the calling thread's output is captured.
bool capturing() noexcept;

} // namespace runner
