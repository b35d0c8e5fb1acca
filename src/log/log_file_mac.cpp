#include <fcntl.h>
#include <unistd.h>

#include "log/log_file_posix.hpp"

namespace quillet::log::detail {

// macOS has no pipe2: the flag is set right after. The pipe is made while logging is set up,
// before the service starts any program of its own.
bool make_cloexec_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace quillet::log::detail
