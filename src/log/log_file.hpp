// What the log files need from the system: a file opened for appending, and the capture of the
// process's standard error stream. One back end per system family.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quillet::log {

// A file opened for appending lines: created owner-only when missing (on Windows the folder's
// inherited permissions apply: the log folder lies in the user's private profile), never
// inherited by child processes, and shared so that others may read it while it is open.
class AppendFile {
  public:
    AppendFile() = default;
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens (creating) `path` unless already open; false when it cannot.
    bool open(const std::string& path);
    bool is_open() const { return handle_ != kClosed; }
    // The file's size when it was opened.
    std::int64_t size_at_open() const { return size_at_open_; }
    // Writes `data` at the end; returns the bytes written (fewer on a failure).
    std::size_t write(std::string_view data);
    void close();

  private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
    std::int64_t size_at_open_ = 0;
};

// Routes everything written to the process's standard error (and, on Windows, its standard
// error handle) to a receiver, which a reader thread named "stderr" calls with each piece read.
class StderrCapture {
  public:
    using Receiver = std::function<void(std::string_view)>;

    StderrCapture() = default;
    ~StderrCapture() { stop(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // False (and nothing changed) when the stream cannot be redirected.
    bool start(Receiver receiver);
    // Gives the stream back, lets the reader pass on what is left and waits for it.
    void stop();

  private:
    std::intptr_t saved_ = -1;         // the original stream, to put back
    std::intptr_t saved_handle_ = -1;  // Windows: the original standard error handle
    std::intptr_t read_end_ = -1;
    std::thread reader_;
};

}  // namespace quillet::log
