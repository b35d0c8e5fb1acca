// Whether a process runs, on Linux and macOS.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

#include "util/editor_locks.hpp"

namespace quillet {

bool process_alive(int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace quillet
