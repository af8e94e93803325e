#pragma once
// Capture of what a case prints. std::cout, std::cerr and std::clog are
// pointed at unbuffered stream buffers of ours: on a thread that has a
// capture buffer they append to it (both streams into one buffer, in write
// order), elsewhere they write straight to the process's stream.
#include <string>

namespace runner {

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
    explicit ThreadCapture(std::string& buffer);
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture&) = delete;
    ThreadCapture& operator=(const ThreadCapture&) = delete;

private:
    std::string* previous_;
};

// Hands text to the calling thread's capture buffer: appended to it, or moved
// in when the buffer is still empty, so a large notice is not copied. Returns
// false, leaving the text alone, when the thread's output is not captured.
bool capture_text(std::string& text);

} // namespace runner
