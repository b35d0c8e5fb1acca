// The parts of the Linux peer-owner lookup that tests, the fuzz target and the benchmark reach
// directly: the readers of the kernel's answers, and each of the two ways of asking.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/peer_owner.hpp"

namespace quillet::peer::detail {

// One end of a TCP connection. IPv4 addresses are held as IPv4-mapped IPv6 (::ffff:a.b.c.d), so
// that an end seen through an IPv6 socket compares equal to the same end seen through an IPv4 one.
struct Endpoint {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;  // host byte order

    bool is_v4() const;
    bool operator==(const Endpoint&) const = default;
};

// The IPv4 end a.b.c.d:port, and an IPv6 end from its 16 bytes.
Endpoint v4_endpoint(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port);
Endpoint v6_endpoint(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

// The accepted connection as this process sees it. The socket looked for is the peer's: its own
// address is `peer` and the address it is connected to is `local`.
struct Connection {
    Endpoint local;
    Endpoint peer;
};

// What a lookup learnt about the peer's socket.
struct SocketOwner {
    enum class Status {
        found,      // `uid` owns it
        not_found,  // no such socket (any more): `why`
        failed,     // the source could not be asked or read: `why`
    };
    Status status = Status::failed;
    std::uint32_t uid = 0;
    std::string why;
};

// Reads one datagram of the kernel's socket diagnostics answer to the request numbered `seq`
// (messages of other requests are passed over). nullopt when the datagram holds no message of
// that request. A socket that its process has closed (no longer attached to a file, or only a
// closed connection's remnant) counts as not found, as the kernel may no longer know its owner;
// so does a socket whose addresses are not those asked for (a listener on the same port).
std::optional<SocketOwner> parse_diag_answer(std::string_view datagram, std::uint32_t seq,
                                             const Connection& connection);

// Reads the text of /proc/net/tcp or /proc/net/tcp6 (the address width tells which format a line
// has) and finds the peer's socket in it, with the same rule for closed sockets. Lines that
// cannot be read are passed over unless their addresses are the peer's, which then makes the
// lookup fail.
SocketOwner parse_proc_net_tcp(std::string_view text, const Connection& connection);

// Reads a table in that format from the file `path` (/proc/net/tcp or tcp6) a chunk at a time,
// and stops at the peer's line: the kernel writes the table as it is read, and it lists every TCP
// socket of the network namespace.
SocketOwner owner_in_table_file(const char* path, const Connection& connection);

// The ends of the connection `fd`, or why they cannot be had.
std::optional<Connection> connection_of(net::SocketHandle fd, std::string& why);

// Looks the peer's socket up through the kernel's socket diagnostics only, or through the
// /proc/net tables only.
SocketOwner owner_by_netlink(const Connection& connection);
SocketOwner owner_by_proc(const Connection& connection);

enum class Source { netlink, proc };
// owner_of with a single source and no fallback.
PeerOwner owner_from(net::SocketHandle fd, Source source);

}  // namespace quillet::peer::detail
