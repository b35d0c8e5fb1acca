// Fuzzes the readers of the kernel's answers about a connection's peer socket:
// parse_diag_answer (a socket diagnostics datagram) and parse_proc_net_tcp (/proc/net/tcp text).
//
// Input: one byte choosing the reader (bit 0: 0 the datagram, 1 the text) and the connection
// looked for (bit 1: 0 127.0.0.1:9404 <- 127.0.0.1:51000, 1 the same over ::1), then the datagram
// or the text.
//
// Beyond crashes and sanitizer reports (reads past the datagram through its length fields, a
// negation of the most negative error code, a number too large for its type), the harness checks
// what callers rely on: an answer that is not an owner always says why, one that is says nothing
// else; and a well-framed datagram answers the same when a message of another request follows it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <linux/netlink.h>

#include "engine/peer_owner_linux.hpp"

namespace d = quillet::peer::detail;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::uint32_t SEQ = 77;

void check_owner(const d::SocketOwner& o) {
    if (o.status == d::SocketOwner::Status::found)
        check(o.why.empty());
    else
        check(!o.why.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool text = data[0] & 1;
    const bool v6 = data[0] & 2;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    const d::Connection connection =
        v6 ? d::Connection{d::v6_endpoint(loopback6, 9404), d::v6_endpoint(loopback6, 51000)}
           : d::Connection{d::v4_endpoint(127, 0, 0, 1, 9404), d::v4_endpoint(127, 0, 0, 1, 51000)};

    if (text) {
        check_owner(d::parse_proc_net_tcp(input, connection));
        return 0;
    }
    const auto answer = d::parse_diag_answer(input, SEQ, connection);
    if (answer) check_owner(*answer);
    if (input.size() % NLMSG_ALIGNTO == 0 &&
        !(answer && answer->status == d::SocketOwner::Status::failed)) {
        nlmsghdr other{};
        other.nlmsg_len = sizeof other;
        other.nlmsg_type = NLMSG_ERROR;
        other.nlmsg_seq = SEQ + 1;
        std::string longer(input);
        longer.append(reinterpret_cast<const char*>(&other), sizeof other);
        const auto again = d::parse_diag_answer(longer, SEQ, connection);
        check(again.has_value() == answer.has_value());
        if (answer) {
            check(again->status == answer->status);
            check(again->uid == answer->uid);
        }
    }
    return 0;
}
