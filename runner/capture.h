#pragma once
// Capture of what a case prints. std::cout, std::cerr and std::clog are
// pointed at unbuffered stream buffers of ours: on a thread that has a
// capture buffer they append to it (both streams into one buffer, in write
// order), elsewhere they write straight to the process's stream.
#include <cstddef>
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
// the file not be made, everything stays in memory. Should the file stop
// taking bytes (a full disk), what it holds is kept exactly, the rest is
// counted as missing, and reading ends with a note saying how much and why.
class CapturedOutput {
public:
    static constexpr std::size_t spill_threshold = 1u << 20;

    CapturedOutput();
    // A text of its own, held in memory.
    CapturedOutput(std::string text) : text_(std::move(text)) {}
    CapturedOutput(const char* text) : text_(text) {}
    CapturedOutput(CapturedOutput&&) noexcept;
    CapturedOutput& operator=(CapturedOutput&&) noexcept;
    // A copy shares the file: each sees the bytes written up to the copy.
    CapturedOutput(const CapturedOutput&);
    CapturedOutput& operator=(const CapturedOutput&);
    ~CapturedOutput();

    void append(std::string_view bytes);
    // Moved in when nothing is held yet, so a large text is not copied.
    void append(std::string&& bytes);

    bool empty() const noexcept { return (file_ ? length_ : text_.size()) == 0 && missing_ == 0; }
    bool spilled() const noexcept { return file_ != nullptr; }
    // Everything is in text(): not spilled, nothing missing.
    bool in_memory() const noexcept { return !file_ && missing_ == 0; }
    // Bytes written that could not be kept (0 when the capture is whole).
    std::uint64_t missing() const noexcept { return missing_; }
    // What reading gives: the bytes kept, then the note on missing ones.
    std::uint64_t size() const;
    // Everything written, when in_memory().
    const std::string& text() const noexcept { return text_; }
    // Everything, read back whole. Throws IoError when the file cannot be read.
    std::string read_all() const;
    // Hands everything to `part`, in pieces of at most a MiB. Throws IoError
    // when the file cannot be read.
    void read_parts(const std::function<void(std::string_view)>& part) const;
    // The same from byte `from` on, until `part` returns false.
    void read_from(std::uint64_t from, const std::function<bool(std::string_view)>& part) const;

private:
    void spill();
    void cut(std::uint64_t lost, const std::string& why);
    std::string text_;
    std::shared_ptr<platform::SpillFile> file_;
    std::uint64_t length_ = 0;  // bytes of the file that are this capture's
    std::uint64_t missing_ = 0; // bytes written after the file stopped taking them
    std::string missing_note_;  // says how many and why; empty when none
    bool no_file_ = false;      // the file could not be made: memory only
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
