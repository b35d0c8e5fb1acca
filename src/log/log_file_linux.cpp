/*
 * Makes the log pipe with pipe2, which sets close-on-exec on both ends in one step.
 */
#include <fcntl.h>
#include <unistd.h>

#include "log/log_file_posix.hpp"

namespace quillet::log::detail {

bool make_cloexec_pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace quillet::log::detail
