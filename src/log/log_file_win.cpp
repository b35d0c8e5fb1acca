// Log files and the standard-error capture on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "log/log_file.hpp"
#include "util/async.hpp"
#include "util/utf16_win.hpp"

namespace quillet::log {

namespace {

using utf16::widen;

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}
std::intptr_t from_handle(HANDLE h) {
    return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

bool AppendFile::open(const std::string& path) {
    if (is_open()) return true;
    const std::wstring wide = widen(path);
    if (wide.empty()) return false;
    // Not inherited (no security attributes asking for it); others may read, and the file may be
    // renamed by the rotation of another handle.
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    size_at_open_ = ::GetFileSizeEx(h, &size) ? static_cast<std::int64_t>(size.QuadPart) : 0;
    handle_ = from_handle(h);
    return true;
}

std::size_t AppendFile::write(std::string_view data) {
    if (!is_open()) return 0;
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), data.data() + done, piece, &written, nullptr) ||
            written == 0)
            break;
        done += written;
    }
    return done;
}

void AppendFile::close() {
    if (is_open()) ::CloseHandle(as_handle(handle_));
    handle_ = kClosed;
}

namespace {

void read_all(HANDLE pipe, const StderrCapture::Receiver& receiver) {
    set_current_thread_name("stderr");
    char buf[4096];
    DWORD n = 0;
    // Ends when the last write end is closed (ERROR_BROKEN_PIPE).
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
        receiver(std::string_view(buf, n));
}

}  // namespace

bool StderrCapture::start(Receiver receiver) {
    if (reader_.joinable()) return true;
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return false;
    const int write_fd = ::_open_osfhandle(from_handle(write_end), _O_WRONLY | _O_BINARY);
    if (write_fd < 0) {
        ::CloseHandle(read_end);
        ::CloseHandle(write_end);
        return false;
    }
    std::fflush(stderr);
    // A program without a console has no descriptor 2 to keep; it gets none back either.
    saved_ = ::_dup(2);
    saved_handle_ = from_handle(::GetStdHandle(STD_ERROR_HANDLE));
    ::_dup2(write_fd, 2);
    ::_close(write_fd);  // descriptor 2 holds its own copy of the write end
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
    read_end_ = from_handle(read_end);
    reader_ = std::thread(read_all, read_end, std::move(receiver));
    return true;
}

void StderrCapture::stop() {
    if (reader_.joinable()) {
        std::fflush(stderr);
        ::SetStdHandle(STD_ERROR_HANDLE, as_handle(saved_handle_));
        if (saved_ >= 0) {
            ::_dup2(static_cast<int>(saved_), 2);  // closes the pipe's last write end
            ::_close(static_cast<int>(saved_));
        } else {
            ::_close(2);
        }
        saved_ = -1;
        reader_.join();
    }
    if (read_end_ != -1) ::CloseHandle(as_handle(read_end_));
    read_end_ = -1;
}

}  // namespace quillet::log
