// Helpers that the Linux and macOS back ends of the platform helpers share.
#pragma once
#include <sys/utsname.h>

#include <string>
#include <vector>

namespace quillet::detail {

// The system's names and release; every field empty when they cannot be read.
inline utsname uname_or_empty() {
    utsname u{};
    if (::uname(&u) != 0) u = utsname{};
    return u;
}

// Starts `argv` directly (searched on PATH, never through a shell) and waits for it; returns its
// wait status. Raises std::system_error when it cannot be started.
int spawn_and_wait(const std::vector<std::string>& argv);

}  // namespace quillet::detail
