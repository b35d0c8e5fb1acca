#include <dirent.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "client/entry_platform.hpp"
#include "keystore/credential_store.hpp"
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

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// A listening socket of the kernel's TCP tables.
struct ListeningSocket {
    unsigned long inode = 0;
    unsigned long uid = 0;
};

// The first socket listening on `port` in the table text of /proc/net/tcp or tcp6 (local address
// "ADDR:PORT" in hexadecimal, state 0A).
std::optional<ListeningSocket> listener_in_table(const std::string& path, int port) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        ListeningSocket socket;
        std::string timeout;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              socket.uid >> timeout >> socket.inode))
            continue;
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        return socket;
    }
    return std::nullopt;
}

// The process holding the socket `inode`, among those whose descriptors this user may read.
long process_of_socket(unsigned long inode) {
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return 0;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    while (const dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        const std::unique_ptr<DIR, DirCloser> fds(::opendir(fd_dir.c_str()));
        if (!fds) continue;
        while (const dirent* f = ::readdir(fds.get())) {
            if (f->d_name[0] == '.') continue;
            char link[64];
            const ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && wanted == std::string_view(link, static_cast<std::size_t>(n))) return pid;
        }
    }
    return 0;
}

}  // namespace

std::optional<PortListener> find_port_listener(int port) {
    std::optional<ListeningSocket> socket = listener_in_table("/proc/net/tcp", port);
    if (!socket) socket = listener_in_table("/proc/net/tcp6", port);
    if (!socket) return std::nullopt;
    PortListener listener;
    listener.owner = socket->uid == ::getuid() ? PortListener::Owner::this_user
                                               : PortListener::Owner::other_user;
    listener.owner_id = "uid " + std::to_string(socket->uid);
    listener.pid = process_of_socket(socket->inode);
    if (listener.pid > 0) {
        std::ifstream comm("/proc/" + std::to_string(listener.pid) + "/comm");
        std::getline(comm, listener.program);
    }
    return listener;
}

std::optional<int> run_as_helper(const std::vector<std::string>& words) {
    if (words.size() != 1 || words[0] != keystore::SECRET_SERVICE_HELPER_ARG) return std::nullopt;
    std::signal(SIGPIPE, SIG_IGN);
    return keystore::run_secret_service_helper(0, 1);
}

void prepare_process() {
    // Two malloc arenas for the whole process: by default every thread that allocates (server
    // workers, tasks, library threads) gets an arena of its own, which costs an idle service
    // about 2 MB of resident memory for no gain at its request rates.
    ::mallopt(M_ARENA_MAX, 2);
    ::setenv(kSecretPoolVariable, kSecretPoolKiB, 0);
    // Started from this path, the helper is this very program even after a package upgrade
    // replaced the file.
    keystore::set_secret_service_helper("/proc/self/exe");
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace quillet
