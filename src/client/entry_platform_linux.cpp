#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/utsname.h>

#include <csignal>

#include <fmt/format.h>

#include "client/entry_platform.hpp"
#include "util/platform_posix.hpp"

namespace quillet {

using detail::uname_or_empty;

OsIdentity os_identity() {
    const utsname u = uname_or_empty();
    return {u.sysname, u.nodename, u.release, u.version, u.machine, u.machine};
}

std::string platform_description() {
    const utsname u = uname_or_empty();
    return fmt::format("{}-{}-{}-with-glibc{}", u.sysname, u.release, u.machine,
                       gnu_get_libc_version());
}

void prepare_process() {
    // Two malloc arenas for the whole process: by default every thread that allocates (server
    // workers, tasks, library threads) gets an arena of its own, which costs an idle service
    // about 2 MB of resident memory for no gain at its request rates.
    ::mallopt(M_ARENA_MAX, 2);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace quillet
