// The macOS back end of the peer-owner lookup. The system has no table from a connection to its
// owner, so the process table is walked: every process's descriptors, the TCP socket among them
// whose local end is our peer address and whose remote end is our local address, and the user of
// the process holding it.
//
// A process of another user cannot be inspected unless this process runs as root: the system
// refuses to list its descriptors. Every process of this user can be inspected, so a peer socket
// that is in none of the inspectable processes while some process was refused belongs to another
// user (or has been closed meanwhile, and the connection is over anyway).
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/peer_owner.hpp"

namespace quillet::peer {

namespace {

// One end of a connection: the address as 16 bytes (IPv4 as ::ffff:a.b.c.d), the port in network
// byte order.
struct End {
    std::uint8_t address[16] = {};
    std::uint16_t port = 0;
    bool operator==(const End& o) const {
        return std::memcmp(address, o.address, 16) == 0 && port == o.port;
    }
};

End v4_end(const in_addr& a, std::uint16_t port) {
    End e;
    e.address[10] = e.address[11] = 0xff;
    std::memcpy(e.address + 12, &a, 4);
    e.port = port;
    return e;
}

End v6_end(const in6_addr& a, std::uint16_t port) {
    End e;
    std::memcpy(e.address, &a, 16);
    e.port = port;
    return e;
}

std::optional<End> end_of(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &s, sizeof in);
        return v4_end(in.sin_addr, in.sin_port);
    }
    if (s.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &s, sizeof in6);
        return v6_end(in6.sin6_addr, in6.sin6_port);
    }
    return std::nullopt;
}

// The ends of a TCP socket as the process table describes it; ports in network byte order.
void ends_of(const in_sockinfo& info, End& local, End& remote) {
    const auto port = [](int p) { return static_cast<std::uint16_t>(p & 0xffff); };
    if (info.insi_vflag & INI_IPV4) {
        local = v4_end(info.insi_laddr.ina_46.i46a_addr4, port(info.insi_lport));
        remote = v4_end(info.insi_faddr.ina_46.i46a_addr4, port(info.insi_fport));
    } else {
        local = v6_end(info.insi_laddr.ina_6, port(info.insi_lport));
        remote = v6_end(info.insi_faddr.ina_6, port(info.insi_fport));
    }
}

enum class Scan { found, none, refused };

// Looks through the descriptors of `pid` for the peer's socket.
Scan scan_process(pid_t pid, const End& local, const End& peer) {
    const int needed = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (needed <= 0) return errno == EPERM ? Scan::refused : Scan::none;
    // Room for descriptors opened between the two calls.
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(needed) / PROC_PIDLISTFD_SIZE + 32);
    const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                     static_cast<int>(fds.size() * PROC_PIDLISTFD_SIZE));
    if (bytes <= 0) return errno == EPERM ? Scan::refused : Scan::none;
    const std::size_t count =
        std::min(fds.size(), static_cast<std::size_t>(bytes) / PROC_PIDLISTFD_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
        if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
        socket_fdinfo info{};
        if (::proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &info,
                             PROC_PIDFDSOCKETINFO_SIZE) != PROC_PIDFDSOCKETINFO_SIZE)
            continue;
        if (info.psi.soi_kind != SOCKINFO_TCP) continue;
        End own, other;
        ends_of(info.psi.soi_proto.pri_tcp.tcpsi_ini, own, other);
        if (own == peer && other == local) return Scan::found;
    }
    return Scan::none;
}

PeerOwner lookup(net::SocketHandle fd) {
    const int s = static_cast<int>(fd);
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0)
        return {Verdict::unknown, std::string("getsockopt: ") + std::strerror(errno)};
    if (type != SOCK_STREAM) return {Verdict::unknown, "not a TCP socket"};
    sockaddr_storage local_address{}, peer_address{};
    socklen_t local_size = sizeof local_address, peer_size = sizeof peer_address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local_address), &local_size) != 0)
        return {Verdict::unknown, std::string("getsockname: ") + std::strerror(errno)};
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer_address), &peer_size) != 0)
        return {Verdict::unknown, std::string("getpeername: ") + std::strerror(errno)};
    const auto local = end_of(local_address), peer = end_of(peer_address);
    if (!local || !peer) return {Verdict::unknown, "not an IPv4 or IPv6 socket"};

    const int count = ::proc_listallpids(nullptr, 0);
    if (count <= 0)
        return {Verdict::unknown, std::string("proc_listallpids: ") + std::strerror(errno)};
    // Room for processes started between the two calls.
    std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
    const int listed =
        ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (listed <= 0)
        return {Verdict::unknown, std::string("proc_listallpids: ") + std::strerror(errno)};
    pids.resize(std::min(pids.size(), static_cast<std::size_t>(listed)));

    const uid_t own_uid = ::geteuid();
    bool refused = false;
    for (const pid_t pid : pids) {
        if (pid <= 0) continue;
        const Scan scan = scan_process(pid, *local, *peer);
        if (scan == Scan::refused) refused = true;
        if (scan != Scan::found) continue;
        proc_bsdinfo bsd{};
        if (::proc_pidinfo(pid, PROC_PIDTASKBSDINFO, 0, &bsd, PROC_PIDTASKBSDINFO_SIZE) !=
            PROC_PIDTASKBSDINFO_SIZE)
            return {Verdict::unknown,
                    "process " + std::to_string(pid) + ": " + std::strerror(errno) + " (its user)"};
        return {bsd.pbi_uid == own_uid ? Verdict::same_user : Verdict::other_user,
                "uid " + std::to_string(bsd.pbi_uid)};
    }
    if (refused)
        return {Verdict::other_user, "a user other than uid " + std::to_string(own_uid) +
                                         " (held by none of the processes this user may inspect)"};
    return {Verdict::unknown, "no process holds the other end of the connection"};
}

}  // namespace

PeerOwner owner_of(net::SocketHandle fd) {
    try {
        return lookup(fd);
    } catch (...) {  // out of memory; the short text needs none
        return PeerOwner{Verdict::unknown, "no memory"};
    }
}

}  // namespace quillet::peer
