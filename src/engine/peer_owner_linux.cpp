// The Linux back end of the peer-owner lookup. The peer's socket is found by its four addresses
// (its own end is our peer address, its other end our local address) and its owner is the user
// that made it. First choice: one exact request to the kernel's socket diagnostics over netlink,
// answered at once and without walking every socket. When that cannot be used (a kernel without
// it, a sandbox that refuses netlink), the /proc/net/tcp tables are read instead: slower, as they
// list every TCP socket of the network namespace, but always there.
#include "engine/peer_owner_linux.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace quillet::peer {

namespace detail {

namespace {

// TCP states as the kernel numbers them. A socket that its process has closed is no longer
// attached to a file (inode 0) and may have lost its owner: the kernel then reports uid 0 for it,
// as it does for what remains of a closed connection (TIME_WAIT). Neither says who made it.
constexpr int TCP_STATE_TIME_WAIT = 6;
constexpr int TCP_STATE_NEW_SYN_RECV = 12;

bool is_remnant(int state) {
    return state == TCP_STATE_TIME_WAIT || state == TCP_STATE_NEW_SYN_RECV;
}

// Closes the descriptor it holds.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string errno_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

Endpoint from_sockaddr(const sockaddr_storage& address, bool& ok) {
    ok = true;
    if (address.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &address, sizeof in);
        std::uint8_t b[4];
        std::memcpy(b, &in.sin_addr, 4);
        return v4_endpoint(b[0], b[1], b[2], b[3], ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &address, sizeof in6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return v6_endpoint(bytes, ntohs(in6.sin6_port));
    }
    ok = false;
    return {};
}

// An end as the socket diagnostics write it: the address in network byte order in four 32-bit
// words (an IPv4 address in the first), the port in network byte order.
Endpoint from_diag(int family, const __be32 (&address)[4], __be16 port, bool& ok) {
    ok = true;
    std::uint8_t bytes[16];
    std::memcpy(bytes, address, 16);
    if (family == AF_INET) return v4_endpoint(bytes[0], bytes[1], bytes[2], bytes[3], ntohs(port));
    if (family == AF_INET6) {
        std::array<std::uint8_t, 16> a;
        std::memcpy(a.data(), bytes, 16);
        return v6_endpoint(a, ntohs(port));
    }
    ok = false;
    return {};
}

void to_diag(const Endpoint& end, bool v4, __be32 (&address)[4], __be16& port) {
    std::memset(address, 0, sizeof address);
    if (v4)
        std::memcpy(address, end.address.data() + 12, 4);
    else
        std::memcpy(address, end.address.data(), 16);
    port = htons(end.port);
}

std::string error_of_answer(std::int64_t error) {
    if (error < 0 && error > -4096)
        return errno_text("socket diagnostics", static_cast<int>(-error));
    return "socket diagnostics answered error " + std::to_string(error);
}

SocketOwner outcome(SocketOwner::Status status, std::string why, std::uint32_t uid = 0) {
    SocketOwner o;
    o.status = status;
    o.uid = uid;
    o.why = std::move(why);
    return o;
}

// "HHHHHHHH:PPPP" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit word of the address as
// the kernel holds it in memory, written as a number in this machine's byte order.
std::optional<Endpoint> parse_proc_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if ((address.size() != 8 && address.size() != 32) || port.size() != 4) return std::nullopt;
    auto hex = [](std::string_view digits, std::uint32_t& value) {
        for (char c : digits)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
    };
    std::uint32_t port_value = 0;
    if (!hex(port, port_value)) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t word = 0; word < address.size() / 8; ++word) {
        std::uint32_t value = 0;
        if (!hex(address.substr(word * 8, 8), value)) return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    if (address.size() == 8)
        return v4_endpoint(bytes[0], bytes[1], bytes[2], bytes[3],
                           static_cast<std::uint16_t>(port_value));
    return v6_endpoint(bytes, static_cast<std::uint16_t>(port_value));
}

// A whole column of decimal digits that fits `value`.
template <typename Number>
bool parse_decimal(std::string_view text, Number& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::string not_found_text(bool closed) {
    return closed ? "the peer's socket is already closed" : "no line for the peer's socket";
}

// The peer's line among whole lines of a table: its owner, or why the line cannot be read;
// nullopt when none of them is the peer's open socket (`closed` set when one is its remnant).
std::optional<SocketOwner> find_in_lines(std::string_view text, const Connection& connection,
                                         bool& closed) {
    using Status = SocketOwner::Status;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view columns[10];
        std::size_t count = 0;
        for (std::size_t i = 0; i < line.size() && count < 10;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) columns[count++] = line.substr(start, i - start);
        }
        if (count < 3) continue;
        const auto own = parse_proc_endpoint(columns[1]);
        const auto other = parse_proc_endpoint(columns[2]);
        if (!own || !other || !(*own == connection.peer && *other == connection.local)) continue;

        if (count < 10) return outcome(Status::failed, "the peer's line lacks columns");
        unsigned state = 0;
        const std::string_view st = columns[3];
        auto r = std::from_chars(st.data(), st.data() + st.size(), state, 16);
        if (st.size() != 2 || r.ec != std::errc() || r.ptr != st.data() + st.size())
            return outcome(Status::failed, "the peer's line has state \"" + std::string(st) + "\"");
        std::uint32_t uid = 0;
        std::uint64_t inode = 0;
        if (!parse_decimal(columns[7], uid))
            return outcome(Status::failed,
                           "the peer's line has uid \"" + std::string(columns[7]) + "\"");
        if (!parse_decimal(columns[9], inode))
            return outcome(Status::failed,
                           "the peer's line has inode \"" + std::string(columns[9]) + "\"");
        if (is_remnant(static_cast<int>(state)) || inode == 0) {
            closed = true;
            continue;
        }
        return outcome(Status::found, "", uid);
    }
    return std::nullopt;
}

}  // namespace

SocketOwner owner_in_table_file(const char* path, const Connection& connection) {
    using Status = SocketOwner::Status;
    const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return outcome(Status::failed, errno_text(path, errno));
    std::string text;
    bool closed = false;
    std::vector<char> chunk(65536);  // not on the stack: the caller's thread may have little
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return outcome(Status::failed, errno_text(path, errno));
        text.append(chunk.data(), static_cast<std::size_t>(n));
        // Whole lines only, until the end of the file.
        const std::size_t last_newline = text.rfind('\n');
        const std::size_t end = n == 0                              ? text.size()
                                : last_newline == std::string::npos ? 0
                                                                    : last_newline + 1;
        if (auto answer =
                find_in_lines(std::string_view(text).substr(0, end), connection, closed)) {
            if (answer->status != Status::found)
                answer->why = std::string(path) + ": " + answer->why;
            return *answer;
        }
        text.erase(0, end);
        if (n == 0) break;
    }
    return outcome(Status::not_found, std::string(path) + ": " + not_found_text(closed));
}

bool Endpoint::is_v4() const {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), prefix, sizeof prefix) == 0;
}

Endpoint v4_endpoint(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
    Endpoint e;
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
    e.port = port;
    return e;
}

Endpoint v6_endpoint(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    Endpoint e;
    e.address = address;
    e.port = port;
    return e;
}

namespace {

// What one message of the answer says: `payload` follows a header of `type`.
SocketOwner read_diag_message(std::uint16_t type, std::string_view payload,
                              const Connection& connection) {
    using Status = SocketOwner::Status;
    if (type == NLMSG_ERROR) {
        std::int32_t error = 0;
        if (payload.size() < sizeof error)
            return outcome(Status::failed, "truncated netlink error message");
        std::memcpy(&error, payload.data(), sizeof error);
        if (error == -ENOENT) return outcome(Status::not_found, "the kernel knows no such socket");
        if (error == 0) return outcome(Status::failed, "socket diagnostics sent no answer");
        return outcome(Status::failed, error_of_answer(error));
    }
    if (type == NLMSG_DONE) return outcome(Status::not_found, "the kernel knows no such socket");
    if (type != SOCK_DIAG_BY_FAMILY)
        return outcome(Status::failed, "unexpected netlink message type " + std::to_string(type));
    inet_diag_msg message;
    if (payload.size() < sizeof message)
        return outcome(Status::failed, "socket diagnostics answer of " +
                                           std::to_string(payload.size()) + " bytes, too short");
    std::memcpy(&message, payload.data(), sizeof message);
    bool ok_src = false, ok_dst = false;
    const Endpoint own =
        from_diag(message.idiag_family, message.id.idiag_src, message.id.idiag_sport, ok_src);
    const Endpoint other =
        from_diag(message.idiag_family, message.id.idiag_dst, message.id.idiag_dport, ok_dst);
    if (!ok_src || !ok_dst)
        return outcome(Status::failed, "socket diagnostics answer of family " +
                                           std::to_string(message.idiag_family));
    // Asked for an established socket the kernel may find a listener on the same port.
    if (!(own == connection.peer && other == connection.local))
        return outcome(Status::not_found, "the kernel answered for another socket");
    if (is_remnant(message.idiag_state) || message.idiag_inode == 0)
        return outcome(Status::not_found, "the peer's socket is already closed");
    return outcome(Status::found, "", message.idiag_uid);
}

}  // namespace

std::optional<SocketOwner> parse_diag_answer(std::string_view datagram, std::uint32_t seq,
                                             const Connection& connection) {
    using Status = SocketOwner::Status;
    // The whole datagram must be well framed before any message of it is believed.
    std::optional<SocketOwner> answer;
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        const std::size_t left = datagram.size() - offset;
        if (left < sizeof(nlmsghdr)) return outcome(Status::failed, "truncated netlink header");
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
            return outcome(Status::failed, "netlink message length " +
                                               std::to_string(header.nlmsg_len) + " outside the " +
                                               std::to_string(left) + " bytes received");
        if (header.nlmsg_seq == seq && !answer)
            answer = read_diag_message(
                header.nlmsg_type,
                datagram.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN),
                connection);
        // The next message starts at the aligned end of this one (the last one may end unpadded).
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
    }
    return answer;
}

SocketOwner parse_proc_net_tcp(std::string_view text, const Connection& connection) {
    bool closed = false;
    if (auto answer = find_in_lines(text, connection, closed)) return *answer;
    return outcome(SocketOwner::Status::not_found, not_found_text(closed));
}

std::optional<Connection> connection_of(net::SocketHandle fd, std::string& why) {
    const int s = static_cast<int>(fd);
    int protocol = 0;
    socklen_t size = sizeof protocol;
    if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) {
        why = errno_text("getsockopt", errno);
        return std::nullopt;
    }
    if (protocol != IPPROTO_TCP) {
        why = "not a TCP socket";
        return std::nullopt;
    }
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        why = errno_text("getsockname", errno);
        return std::nullopt;
    }
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        why = errno_text("getpeername", errno);
        return std::nullopt;
    }
    bool ok_local = false, ok_peer = false;
    Connection c{from_sockaddr(local, ok_local), from_sockaddr(peer, ok_peer)};
    if (!ok_local || !ok_peer) {
        why = "not an IPv4 or IPv6 socket";
        return std::nullopt;
    }
    return c;
}

SocketOwner owner_by_netlink(const Connection& connection) {
    using Status = SocketOwner::Status;
    static std::atomic<std::uint32_t> next_seq{1};
    const std::uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);

    // A socket of its own for each request: opened, asked, read and closed within the call, so
    // that no answer of an earlier call can be mistaken for this one's. Opening it is about a third
    // of the call's cost, which stays far below what the caller can spend per connection.
    const Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) return outcome(Status::failed, errno_text("netlink socket", errno));

    // Both ends IPv4 (an IPv6 socket's mapped addresses included): asked as IPv4, which finds
    // the peer's socket whether it is an IPv4 socket or a dual-stack IPv6 one.
    const bool v4 = connection.local.is_v4() && connection.peer.is_v4();
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    to_diag(connection.peer, v4, request.body.id.idiag_src, request.body.id.idiag_sport);
    to_diag(connection.local, v4, request.body.id.idiag_dst, request.body.id.idiag_dport);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(socket.get(), &request, sizeof request, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return outcome(Status::failed, errno_text("netlink send", sent < 0 ? errno : EIO));

    // The kernel answers within the send: the answer is queued by now, and reading without
    // waiting never holds up the caller. Datagrams of anyone but the kernel are passed over.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(socket.get(), &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return outcome(Status::failed, "no answer from the socket diagnostics");
            return outcome(Status::failed, errno_text("netlink receive", errno));
        }
        if (message.msg_flags & MSG_TRUNC)
            return outcome(Status::failed, "socket diagnostics answer too long");
        if (from.nl_pid != 0) continue;
        if (auto answer = parse_diag_answer(std::string_view(buffer, static_cast<std::size_t>(n)),
                                            seq, connection))
            return *answer;
    }
}

SocketOwner owner_by_proc(const Connection& connection) {
    if (!(connection.local.is_v4() && connection.peer.is_v4()))
        return owner_in_table_file("/proc/net/tcp6", connection);
    // An IPv4 connection's peer may be a dual-stack IPv6 socket: listed with mapped addresses.
    SocketOwner v4 = owner_in_table_file("/proc/net/tcp", connection);
    if (v4.status == SocketOwner::Status::found) return v4;
    SocketOwner v6 = owner_in_table_file("/proc/net/tcp6", connection);
    return v6.status == SocketOwner::Status::found ? v6 : v4;
}

namespace {

PeerOwner verdict_of(const SocketOwner& owner) {
    PeerOwner result;
    if (owner.status == SocketOwner::Status::found) {
        result.verdict = owner.uid == ::geteuid() ? Verdict::same_user : Verdict::other_user;
        result.who = "uid " + std::to_string(owner.uid);
    } else {
        result.verdict = Verdict::unknown;
        result.who = owner.why;
    }
    return result;
}

PeerOwner lookup(net::SocketHandle fd, bool netlink, bool proc) {
    std::string why;
    const auto connection = connection_of(fd, why);
    if (!connection) return PeerOwner{Verdict::unknown, why};
    SocketOwner owner;
    if (netlink) {
        owner = owner_by_netlink(*connection);
        if (owner.status != SocketOwner::Status::failed || !proc) return verdict_of(owner);
        why = owner.why + "; ";
    }
    owner = owner_by_proc(*connection);
    if (owner.status != SocketOwner::Status::found) owner.why = why + owner.why;
    return verdict_of(owner);
}

}  // namespace

PeerOwner owner_from(net::SocketHandle fd, Source source) {
    try {
        return lookup(fd, source == Source::netlink, source == Source::proc);
    } catch (...) {  // out of memory; the short text needs none
        return PeerOwner{Verdict::unknown, "no memory"};
    }
}

}  // namespace detail

PeerOwner owner_of(net::SocketHandle fd) {
    try {
        return detail::lookup(fd, true, true);
    } catch (...) {  // out of memory; the short text needs none
        return PeerOwner{Verdict::unknown, "no memory"};
    }
}

}  // namespace quillet::peer
