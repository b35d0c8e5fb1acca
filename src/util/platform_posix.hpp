// Helpers that the Linux and macOS back ends of the platform helpers share.
#pragma once
#include <sys/types.h>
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

// Starts `argv` directly (searched on PATH, never through a shell) and returns its process id
// without waiting. It starts with default signal handling, no blocked signals, in a session of
// its own, and with no descriptor of this process but the standard three. Raises
// std::system_error when it cannot be started (not found, not executable, a bad interpreter):
// the system tells that before the call returns.
pid_t spawn_process(const std::vector<std::string>& argv);
// The same with the environment `env` ("NAME=value" entries) instead of this process's; the
// program is still searched on this process's PATH.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// The same with the program's standard input and output on `stdin_fd` and `stdout_fd` (one end
// of a pipe each, for example; -1 keeps this process's own).
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int stdin_fd, int stdout_fd);
// This process's environment, as "NAME=value" entries.
std::vector<std::string> current_environment();

// spawn_process, then waits for the program; returns its wait status.
int spawn_and_wait(const std::vector<std::string>& argv);

}  // namespace quillet::detail
