// Log files and the standard-error capture on Linux and macOS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/log_file.hpp"
#include "log/log_file_posix.hpp"
#include "util/async.hpp"

namespace quillet::log {

bool AppendFile::open(const std::string& path) {
    if (is_open()) return true;
    // O_APPEND sends each write to the file's current end, and the mode 0600 takes effect only
    // when this call creates the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // A failed fstat does not fail the open: the size then counts as 0.
    size_at_open_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    handle_ = fd;
    return true;
}

std::size_t AppendFile::write(std::string_view data) {
    if (!is_open()) return 0;
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    // A write may take only part of the data: if 60 of 100 bytes go out, the next round starts at
    // offset 60 with 40 left.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void AppendFile::close() {
    if (is_open()) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

namespace {

void read_all(int fd, const StderrCapture::Receiver& receiver) {
    set_current_thread_name("stderr");
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the last write end has been closed, which is how stop() ends this
        // thread.
        if (n <= 0) break;
        receiver(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

}  // namespace

bool StderrCapture::start(Receiver receiver) {
    if (reader_.joinable()) return true;
    int fds[2];
    if (!detail::make_cloexec_pipe(fds)) return false;
    // Text still buffered belongs to the original stream, so it is flushed before descriptor 2 is
    // switched.
    std::fflush(stderr);
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    saved_ = saved;
    read_end_ = fds[0];
    reader_ = std::thread(read_all, fds[0], std::move(receiver));
    return true;
}

void StderrCapture::stop() {
    if (saved_ >= 0) {
        std::fflush(stderr);
        ::dup2(static_cast<int>(saved_), 2);  // closes the pipe's last write end
        ::close(static_cast<int>(saved_));
        saved_ = -1;
    }
    // The read end stays open until the reader has drained the pipe and finished.
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) ::close(static_cast<int>(read_end_));
    read_end_ = -1;
}

}  // namespace quillet::log
