// The parts of the entry's system back end that Linux and macOS share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/entry_platform.hpp"

namespace quillet {

Terminal::Terminal() {
    handle_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
}

Terminal::~Terminal() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void Terminal::print_line(const std::string& line) {
    if (handle_ < 0) return;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::write(static_cast<int>(handle_), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string stop_command(long pid) {
    return "kill " + std::to_string(pid);
}

}  // namespace quillet
