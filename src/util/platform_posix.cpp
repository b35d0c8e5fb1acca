// Back ends of the platform helpers that Linux and macOS share.
#include "util/platform_posix.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "util/platform.hpp"
#include "util/platform_native.hpp"

extern char** environ;

namespace quillet {

std::string force_unc(const std::string& path) {
    return path;
}

namespace detail {

DirectLockCheck native_direct_lock_check(const std::string&) {
    // Open files are found by listing every process's open files, a few times a minute at most.
    return {};
}

pid_t spawn_process(const std::vector<std::string>& argv) {
    return spawn_process(argv, current_environment());
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return spawn_process(argv, env, -1, -1);
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int stdin_fd, int stdout_fd) {
    if (argv.empty()) throw std::invalid_argument("no command to run");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
#if defined(__GLIBC__)
    // The opened application must not inherit the service's sockets and files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // Start it with no blocked signals and SIGPIPE and SIGXFSZ at their defaults, whatever this
    // process set.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigaddset(&pipe, SIGXFSZ);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    // A session of its own: a Ctrl-C or a hang-up of the terminal the service runs in is meant
    // for the service, not for the application the user edits in.
    flags |= POSIX_SPAWN_SETSID;
#endif
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = 0;
    // The C library reports a program that cannot be run (missing, not executable, a bad
    // interpreter) as the result of this call, before it returns.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot run " + argv[0]);
    return pid;
}

int spawn_and_wait(const std::vector<std::string>& argv) {
    const pid_t pid = spawn_process(argv);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;  // reaped elsewhere (SIGCHLD ignored): nothing to report
    }
    return status;
}

}  // namespace detail

}  // namespace quillet
