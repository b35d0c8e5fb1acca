/*
 * Checks that the user behind the far end of a TCP connection is named correctly, or that no
 * verdict is given when it can't be known. The live tests open a loopback listener, connect a
 * client, accept the connection and put the accepted descriptor through the lookups that ways()
 * returns, which must agree. The Linux parser tests need no connection: they build netlink
 * messages and socket table text around one fixed address pair, CONN, and compare status, uid and
 * reason. Order matters in the live tests, because the answer depends on whether the client still
 * holds its socket at the moment of the lookup.
 */
#include "engine/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <bit>
#include <climits>

#include "engine/peer_owner_linux.hpp"
#endif

namespace quillet::peer {
// Verdicts by name in failure messages.
void PrintTo(Verdict v, std::ostream* os) {
    // GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace
    // of Verdict. A value outside the three enumerators falls through the switch and is printed as
    // its number.
    switch (v) {
        case Verdict::same_user:
            *os << "same_user";
            return;
        case Verdict::other_user:
            *os << "other_user";
            return;
        case Verdict::unknown:
            *os << "unknown";
            return;
    }
    *os << "Verdict(" << static_cast<int>(v) << ")";
}
}  // namespace quillet::peer

using namespace quillet;
using peer::PeerOwner;
using peer::Verdict;

namespace {

// A listening socket on `host` (IPv4 or IPv6 loopback); false when the machine has no such address.
bool listen_on(const std::string& host, net::Socket& listener, int& port) {
    try {
        // The port the listener got comes back through `port`, which the callers pass on to their
        // clients. Any std::runtime_error becomes false, so each caller chooses between leaving
        // the case out and failing.
        listener = net::listen_tcp(host, 0, 16, port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Waits until `socket` can be read (a connection to accept, a byte, an end of stream).
bool readable(net::SocketHandle socket) {
    std::vector<net::PollEntry> entries{{socket, net::POLL_READ, 0}};
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(quillet::testing::kChildPatience);
    int n;
    // A result of -1 starts the poll again with the whole limit. Otherwise n is the number of
    // ready entries, so a timeout leaves 0 and gives false.
    while ((n = net::poll(entries, static_cast<int>(limit.count()))) == -1) {
    }
    return n > 0;
}

// Takes the next connection, going back to wait after Retry or Empty. Any other result, or a wait
// that runs out, records a failure that doesn't stop the test, because ASSERT macros can't be used
// in a function that returns a value. Callers therefore assert on the returned socket before using
// it.
net::Socket accept_one(net::SocketHandle listener) {
    net::Socket accepted;
    std::string remote;
    while (readable(listener)) {
        const auto r = net::accept_connection(listener, accepted, remote);
        if (r == net::AcceptResult::Accepted) return accepted;
        if (r != net::AcceptResult::Retry && r != net::AcceptResult::Empty) break;
    }
    ADD_FAILURE() << "no connection arrived";
    return accepted;
}

// A blocking client of this process, of `family`, connected to `address` (numeric) and `port`.
net::Socket connect_from_here(int family, const std::string& address, int port) {
    net::Socket client(::socket(family, SOCK_STREAM, 0));
    // Large enough and suitably aligned for either family. Each branch also sets `size`, since
    // connect() must be given the length of the address form actually filled in.
    sockaddr_storage to{};
    socklen_t size;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(to);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &in.sin_addr);
        size = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
        size = sizeof in6;
    }
    // The kernel completes the handshake from the listener's backlog, so this blocking connect
    // returns before anyone has called accept. That is what lets one thread connect first and
    // accept afterwards.
    EXPECT_EQ(::connect(static_cast<int>(client.get()), reinterpret_cast<sockaddr*>(&to), size), 0)
        << std::strerror(errno);
    return client;
}

// The ways of asking: the public call, and on Linux each source on its own, so that the fallback
// is seen to give the same answers as the first choice.
struct Way {
    const char* name;
    // The descriptor is only borrowed for the call; the test keeps the socket open and reuses it
    // for the next way.
    std::function<PeerOwner(net::SocketHandle)> look;
};

// Outside Linux the list holds the public call alone, so loops over it need no platform checks of
// their own.
std::vector<Way> ways() {
    std::vector<Way> all{{"owner_of", peer::owner_of}};
#ifdef __linux__
    // Naming the source pins the lookup to it, so a wrong answer from one source shows up under
    // its own name instead of being hidden behind the public call.
    all.push_back({"netlink", [](net::SocketHandle fd) {
                       return peer::detail::owner_from(fd, peer::detail::Source::netlink);
                   }});
    all.push_back({"proc", [](net::SocketHandle fd) {
                       return peer::detail::owner_from(fd, peer::detail::Source::proc);
                   }});
#endif
    return all;
}

}  // namespace

// Clients of this process over IPv4, IPv6 and a dual-stack IPv6 socket reaching an IPv4 listener
// through a mapped address (its kernel entry is an IPv6 one with IPv4 addresses in it).
TEST(PeerOwner, AConnectionMadeByThisProcessIsTheSameUser) {
    // The listener's host and the client's family are separate fields because the third case mixes
    // them: an AF_INET6 client reaches an IPv4 listener.
    struct Case {
        const char* listen_host;
        int client_family;
        const char* connect_address;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    };
    // The effective uid is what counts here, and the text must match exactly, so every way has to
    // word its answer identically.
    const std::string own = "uid " + std::to_string(::geteuid());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen_host) + " <- " + c.connect_address);
        net::Socket listener;
        int port = 0;
        if (!listen_on(c.listen_host, listener, port)) {
            std::cout << "no " << c.listen_host << " on this machine: case left out\n";
            continue;
        }
        // `client` has to stay in scope until the lookups below are done. Closing it earlier would
        // turn this into the situation of the next test.
        net::Socket client = connect_from_here(c.client_family, c.connect_address, port);
        net::Socket server = accept_one(listener.get());
        // Ends the whole test, not just this case, since the lookups would have no connection to
        // ask about.
        ASSERT_TRUE(server);
        for (const auto& way : ways()) {
            const PeerOwner o = way.look(server.get());
            EXPECT_EQ(o.verdict, Verdict::same_user) << way.name << ": " << o.who;
            EXPECT_EQ(o.who, own) << way.name;
        }
    }
}

// Once the client has closed its socket the system no longer says who made it (Linux may report
// root): the connection is never taken for the user's own. On Linux no verdict is given; macOS,
// which cannot look into other users' processes, takes an owner it cannot find for another user.
TEST(PeerOwner, APeerThatClosedItsSocketIsUnknown) {
    net::Socket listener;
    int port = 0;
    ASSERT_TRUE(listen_on("127.0.0.1", listener, port));
    net::Socket client = connect_from_here(AF_INET, "127.0.0.1", port);
    net::Socket server = accept_one(listener.get());
    ASSERT_TRUE(server);
    // Comes after the accept, so the connection is fully set up. `server` stays open, which leaves
    // a connection whose far end no longer belongs to any process.
    client.reset();
    for (const auto& way : ways()) {
        const PeerOwner o = way.look(server.get());
        // This holds on every platform, whereas the exact verdict is checked on Linux only.
        EXPECT_NE(o.verdict, Verdict::same_user) << way.name << ": " << o.who;
#ifdef __linux__
        EXPECT_EQ(o.verdict, Verdict::unknown) << way.name << ": " << o.who;
#endif
        // `who` must not be empty even without a verdict, as it then carries the reason.
        EXPECT_FALSE(o.who.empty()) << way.name;
    }
}

TEST(PeerOwner, WhatIsNotAConnectedTcpSocketIsUnknownWithTheReason) {
    net::Socket listener;
    int port = 0;
    ASSERT_TRUE(listen_on("127.0.0.1", listener, port));
    net::Socket udp(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing and only fixes its peer address. The socket then has
    // both a local and a remote address, as a TCP connection does, so the lookup has to tell them
    // apart by the kind of socket.
    ASSERT_EQ(::connect(static_cast<int>(udp.get()), reinterpret_cast<sockaddr*>(&to), sizeof to),
              0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    net::Socket pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);

    // The table holds bare handles, so the Socket objects above must outlive the loop. The
    // listening socket is a real TCP socket but has no peer.
    const std::pair<const char*, net::SocketHandle> cases[] = {
        {"no descriptor", net::NO_SOCKET},
        {"a pipe", pipe_read.get()},
        {"a connected UDP socket", udp.get()},
        {"a listening socket", listener.get()},
    };
    for (const auto& [what, handle] : cases) {
        for (const auto& way : ways()) {
            const PeerOwner o = way.look(handle);
            EXPECT_EQ(o.verdict, Verdict::unknown) << what << ", " << way.name;
            EXPECT_FALSE(o.who.empty()) << what << ", " << way.name;
        }
    }
}

#ifdef __linux__

// The client is a shell of user 65534 (dropped to by setpriv) holding its connection until this
// side closes it; it writes one byte once connected, and that byte is what the test waits for.
TEST(PeerOwner, AConnectionMadeByAnotherUserIsOtherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    std::string setpriv;
    // The loop doesn't stop at a match, so if both paths are executable the later one,
    // /bin/setpriv, is used.
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (::access(p, X_OK) == 0) setpriv = p;
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";

    std::string dir_template =
        (std::filesystem::temp_directory_path() / "peer-owner-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so the directory's name can be
    // copied only after this call.
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    const std::string dir = dir_template;

    int cases_run = 0;
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        net::Socket listener;
        int port = 0;
        if (!listen_on(host, listener, port)) {
            std::cout << "no " << host << " on this machine: case left out\n";
            continue;
        }
        ++cases_run;
        // Bash opens /dev/tcp/host/port as a TCP connection, here on descriptor 3. The && chain
        // sends the byte only if that worked, and `read` then blocks, which keeps the client's
        // socket open during the lookups.
        const std::string script = "exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) +
                                   " && printf x >&3 && read -r -u 3 _";
        // setpriv changes the ids and then runs bash in its place, so the socket is created by uid
        // 65534 and not by root.
        quillet::testing::ChildProcess child({setpriv, "--reuid", "65534", "--regid", "65534",
                                              "--clear-groups", "/bin/bash", "-c", script},
                                             {}, dir);
        net::Socket server = accept_one(listener.get());
        ASSERT_TRUE(server) << child.stderr_text();
        // Bounds the wait before receive(), so a child that connects but never writes fails the
        // test instead of hanging it.
        ASSERT_TRUE(readable(server.get()));
        char byte = 0;
        ASSERT_EQ(net::receive(server.get(), &byte, 1), 1) << child.stderr_text();
        ASSERT_EQ(byte, 'x');

        for (const auto& way : ways()) {
            const PeerOwner o = way.look(server.get());
            EXPECT_EQ(o.verdict, Verdict::other_user) << way.name << ": " << o.who;
            // Uid 65534 is written as a number, not as an account name, so the result doesn't
            // depend on the machine's user database.
            EXPECT_EQ(o.who, "uid 65534") << way.name;
        }
        // Must come before the wait, because the child's `read` returns only at the end of the
        // stream. `read` reports that end as a failure, so the shell's exit status isn't zero; the
        // check below asks only whether it exited in time.
        server.reset();  // the child reads the end of the stream and exits
        EXPECT_TRUE(child.wait(quillet::testing::kChildPatience).has_value());
    }
    std::filesystem::remove_all(dir);
    // Without this the test would pass having checked nothing on a machine where neither address
    // can be listened on.
    EXPECT_GT(cases_run, 0);
}

// ---- Readers of the kernel's answers, with hostile input ----

namespace {

namespace d = peer::detail;

// The connection the tables look for: our 127.0.0.1:9404, the peer's 127.0.0.1:51000.
const d::Connection CONN{d::v4_endpoint(127, 0, 0, 1, 9404), d::v4_endpoint(127, 0, 0, 1, 51000)};
// The request number that the built messages carry and that the parser is told to expect.
constexpr std::uint32_t SEQ = 77;

// The defaults describe the peer's live socket as the kernel lists it: its source is the peer and
// its destination is our end. Tests copy this and change only the fields a case is about.
struct DiagFields {
    std::uint32_t seq = SEQ;
    std::uint16_t type = SOCK_DIAG_BY_FAMILY;
    std::uint8_t family = AF_INET;
    std::uint8_t state = 1;  // ESTABLISHED
    d::Endpoint src = CONN.peer;
    d::Endpoint dst = CONN.local;
    std::uint32_t uid = 1000;
    std::uint32_t inode = 4242;
};

void put_end(const d::Endpoint& e, std::uint8_t family, __be32 (&address)[4], __be16& port) {
    std::memset(address, 0, sizeof address);
    if (family == AF_INET)
        std::memcpy(address, e.address.data() + 12, 4);
    else
        std::memcpy(address, e.address.data(), 16);
    port = htons(e.port);
}

// One netlink message holding a socket diagnostics answer.
std::string diag_message(const DiagFields& f) {
    nlmsghdr h{};
    inet_diag_msg m{};
    // The length covers header and payload but no padding: 16 + 72 = 88 bytes.
    h.nlmsg_len = NLMSG_LENGTH(sizeof m);
    h.nlmsg_type = f.type;
    h.nlmsg_seq = f.seq;
    m.idiag_family = f.family;
    m.idiag_state = f.state;
    put_end(f.src, f.family, m.id.idiag_src, m.id.idiag_sport);
    put_end(f.dst, f.family, m.id.idiag_dst, m.id.idiag_dport);
    m.idiag_uid = f.uid;
    m.idiag_inode = f.inode;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(reinterpret_cast<const char*>(&m), sizeof m);
    // Netlink messages start on 4-byte boundaries, so padding is needed for another message to be
    // appended directly. At 88 bytes there is nothing to add.
    out.resize(NLMSG_ALIGN(out.size()), '\0');
    return out;
}

// One netlink error message with `error` (a negative errno).
std::string error_message(std::int32_t error, std::uint32_t seq = SEQ) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_seq = seq;
    nlmsgerr e{};
    // Only the code is set; the copy of the request's header inside nlmsgerr stays zero.
    e.error = error;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
    return out;
}

// `message` with its header's length field set to `length`.
std::string with_length(std::string message, std::uint32_t length) {
    // nlmsg_len is the first field of the header, so it is overwritten at offset 0. The bytes that
    // follow are unchanged, which lets the claimed length disagree with the real one. `message`
    // must hold at least 4 bytes.
    std::memcpy(message.data(), &length, sizeof length);
    return message;
}

d::Endpoint mapped(const d::Endpoint& v4) {
    // The 16 address bytes are passed on as they are, so the result stands for the same address in
    // IPv6 form.
    return d::v6_endpoint(v4.address, v4.port);
}

using Status = d::SocketOwner::Status;

}  // namespace

namespace quillet::peer::detail {
// Declared in the enclosing namespace of SocketOwner, where GoogleTest's argument-dependent lookup
// finds it for the nested Status.
void PrintTo(SocketOwner::Status s, std::ostream* os) {
    *os << (s == Status::found ? "found" : s == Status::not_found ? "not_found" : "failed");
}
}  // namespace quillet::peer::detail

TEST(PeerOwnerParse, DiagAnswersOfEveryShape) {
    const DiagFields ok;
    DiagFields v6 = ok;  // a dual-stack IPv6 socket connected through a mapped address
    v6.family = AF_INET6;
    v6.src = mapped(ok.src);
    v6.dst = mapped(ok.dst);
    // A lookup that ignored direction would accept this entry and report our own user as the
    // peer's.
    DiagFields reversed = ok;  // our own end of the connection
    std::swap(reversed.src, reversed.dst);
    DiagFields listener = ok;
    listener.src = d::v4_endpoint(0, 0, 0, 0, 51000);
    listener.dst = d::v4_endpoint(0, 0, 0, 0, 0);
    listener.state = 10;
    DiagFields time_wait = ok;
    // The inode stays at 4242, so this entry has to be turned down for its state. Taking its uid
    // would name root.
    time_wait.state = 6;
    time_wait.uid = 0;
    DiagFields orphan = ok;  // closed by its process, the connection still closing
    // The entry still carries uid 1000, but with inode 0 no process holds the socket, so that uid
    // must not be given as the owner.
    orphan.state = 4;
    orphan.inode = 0;
    DiagFields max_uid = ok;
    // The largest 32-bit value is also what (uid_t)-1 gives. It must come back as an ordinary uid,
    // so the parser can't use it to mean "none".
    max_uid.uid = 0xffffffffu;
    DiagFields other_seq = ok;
    // 76 instead of 77, with uid 0: if the parser took this stale answer, the case that puts it
    // before a good one would yield 0 and not 1000.
    other_seq.seq = SEQ - 1;
    other_seq.uid = 0;
    DiagFields bad_family = ok;
    bad_family.family = AF_UNIX;
    DiagFields bad_type = ok;
    bad_type.type = 99;
    nlmsghdr done{};
    // A header without payload, 16 bytes in all.
    done.nlmsg_len = NLMSG_LENGTH(0);
    done.nlmsg_type = NLMSG_DONE;
    done.nlmsg_seq = SEQ;
    const std::string done_message(reinterpret_cast<const char*>(&done), sizeof done);
    const std::string good = diag_message(ok);

    // `uid` is compared only when the status is found; the other cases leave it at 0.
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<Status> status;  // nullopt: no message of this request
        std::uint32_t uid = 0;
    };
    // The failing lengths each break a different bound. A length of 8 is below the 16-byte header,
    // and 88 + 4 = 92 runs past an 88-byte datagram. A length of 36 agrees with the 36 bytes
    // present but leaves 20 of the 72 payload bytes, and 18 leaves 2 bytes of a 4-byte error code.
    // INT_MIN is there because negating it overflows an int. Stray bytes after a good answer make
    // the whole datagram fail, so a match alone isn't enough.
    const Case cases[] = {
        {"the peer's socket", good, Status::found, 1000},
        {"dual-stack IPv6 socket", diag_message(v6), Status::found, 1000},
        {"the largest uid", diag_message(max_uid), Status::found, 0xffffffffu},
        {"an earlier request's answer first", diag_message(other_seq) + good, Status::found, 1000},
        {"only an earlier request's answer", diag_message(other_seq), std::nullopt},
        {"empty datagram", "", std::nullopt},
        {"our own end", diag_message(reversed), Status::not_found},
        {"a listener on the port", diag_message(listener), Status::not_found},
        {"time-wait remnant", diag_message(time_wait), Status::not_found},
        {"closed by its process", diag_message(orphan), Status::not_found},
        {"no such socket", error_message(-ENOENT), Status::not_found},
        {"end of answers", done_message, Status::not_found},
        {"refused", error_message(-EPERM), Status::failed},
        {"error 0", error_message(0), Status::failed},
        {"most negative error", error_message(INT_MIN), Status::failed},
        {"positive error", error_message(5), Status::failed},
        {"error without its code", with_length(error_message(-ENOENT), NLMSG_HDRLEN + 2),
         Status::failed},
        {"truncated header", good.substr(0, 10), Status::failed},
        {"length below the header", with_length(good, 8), Status::failed},
        {"length zero", with_length(good, 0), Status::failed},
        {"length past the datagram", with_length(good, good.size() + 4), Status::failed},
        {"length 4 GiB", with_length(good, 0xffffffffu), Status::failed},
        {"payload cut short", with_length(good.substr(0, NLMSG_HDRLEN + 20), NLMSG_HDRLEN + 20),
         Status::failed},
        {"answer then stray bytes", good + "abc", Status::failed},
        {"unknown family", diag_message(bad_family), Status::failed},
        {"unknown message type", diag_message(bad_type), Status::failed},
    };
    for (const auto& c : cases) {
        const auto r = d::parse_diag_answer(c.datagram, SEQ, CONN);
        // An empty result differs from not_found: the datagram said nothing about this request.
        // There is no value to look into, so the case ends here.
        if (!c.status) {
            EXPECT_FALSE(r.has_value()) << c.name;
            continue;
        }
        // Must be fatal, as the lines below dereference the result.
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, *c.status) << c.name << ": " << r->why;
        if (*c.status == Status::found)
            EXPECT_EQ(r->uid, c.uid) << c.name;
        else
            EXPECT_FALSE(r->why.empty()) << c.name;
    }
}

TEST(PeerOwnerParse, ProcNetTcpTextOfEveryShape) {
    // The kernel prints each 32-bit word of an address as a native number. The bytes 7F 00 00 01
    // read as 0100007F on a little-endian machine, so the texts below would be wrong on any other.
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the table's addresses are written as a little-endian machine shows them";
    // 127.0.0.1 is 0100007F, port 9404 is 24BC, port 51000 is C738.
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // The default inode isn't zero, so a line counts as held by a process unless a case passes
    // "0".
    auto line = [](const std::string& local, const std::string& remote, const std::string& st,
                   const std::string& uid, const std::string& inode = "5150") {
        return "   3: " + local + " " + remote + " " + st +
               " 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
               " 1 0000000000000000 20 4 30 10 -1\n";
    };
    auto without_newline = [](std::string text) {
        text.pop_back();
        return text;
    };
    const std::string peer4 = "0100007F:C738", own4 = "0100007F:24BC";
    const std::string peer6 = "0000000000000000FFFF00000100007F:C738";
    const std::string own6 = "0000000000000000FFFF00000100007F:24BC";
    const std::string ours = line(own4, peer4, "01", "0");  // our own end, owned by root
    // Its local port is the peer's, C738, so matching on the port alone would wrongly name root.
    const std::string listener = line("00000000:C738", "00000000:0000", "0A", "0");

    struct Case {
        const char* name;
        std::string text;
        Status status;
        std::uint32_t uid = 0;
    };
    // Where a line is damaged decides the result. If its addresses can't be read, it is simply not
    // the peer's line, and the search ends in not_found. Once both addresses match, a missing or
    // malformed state, uid or inode gives failed. Widths are exact: 00100007F and 0C738 have the
    // right values but one digit too many. "+738" has the right width, so only the digit check
    // rejects it. 4294967296 is one more than the largest uid.
    const Case cases[] = {
        {"the peer's line after ours", header + ours + line(peer4, own4, "01", "1000"),
         Status::found, 1000},
        {"no final newline", header + without_newline(line(peer4, own4, "01", "1000")),
         Status::found, 1000},
        {"tcp6 line with mapped addresses", header + line(peer6, own6, "01", "1000"), Status::found,
         1000},
        {"the largest uid", header + line(peer4, own4, "01", "4294967295"), Status::found,
         4294967295u},
        {"tabs between columns", "\t3:\t" + peer4 + "\t" + own4 + "\t01\t0:0\t0:0\t0\t77\t0\t9\n",
         Status::found, 77},
        {"only our own end and a listener", header + ours + listener, Status::not_found},
        {"empty text", "", Status::not_found},
        {"header only", header, Status::not_found},
        {"time-wait remnant", header + line(peer4, own4, "06", "0", "0"), Status::not_found},
        {"closed by its process", header + line(peer4, own4, "04", "1000", "0"), Status::not_found},
        {"address of 7 digits", header + line("100007F:C738", own4, "01", "0"), Status::not_found},
        {"address of 9 digits", header + line("00100007F:C738", own4, "01", "0"),
         Status::not_found},
        {"port of 5 digits", header + line("0100007F:0C738", own4, "01", "0"), Status::not_found},
        {"address not hex", header + line("0100007G:C738", own4, "01", "0"), Status::not_found},
        {"signed port", header + line("0100007F:+738", own4, "01", "0"), Status::not_found},
        {"no colon", header + line("0100007FC738", own4, "01", "0"), Status::not_found},
        {"garbage lines", "\n\n:::\n   1:\n" + std::string(5000, 'F') + "\n", Status::not_found},
        {"cut after the state", header + "   3: " + peer4 + " " + own4 + " 01\n", Status::failed},
        {"cut before the inode", header + "   3: " + peer4 + " " + own4 + " 01 0:0 0:0 0 1000\n",
         Status::failed},
        {"uid past 32 bits", header + line(peer4, own4, "01", "4294967296"), Status::failed},
        {"uid of 30 digits", header + line(peer4, own4, "01", std::string(30, '9')),
         Status::failed},
        {"negative uid", header + line(peer4, own4, "01", "-1"), Status::failed},
        {"uid with letters", header + line(peer4, own4, "01", "10a0"), Status::failed},
        {"inode past 64 bits", header + line(peer4, own4, "01", "1000", std::string(25, '9')),
         Status::failed},
        {"state of one digit", header + line(peer4, own4, "1", "1000"), Status::failed},
        {"state not hex", header + line(peer4, own4, "0x", "1000"), Status::failed},
    };
    for (const auto& c : cases) {
        const auto r = d::parse_proc_net_tcp(c.text, CONN);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.why;
        if (c.status == Status::found)
            EXPECT_EQ(r.uid, c.uid) << c.name;
        else
            EXPECT_FALSE(r.why.empty()) << c.name;
    }

    // An IPv6 connection (::1) is found in the tcp6 format only.
    const d::Connection v6{d::v6_endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9404),
                           d::v6_endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 51000)};
    // In ::1 only the last word is set, and its bytes 00 00 00 01 print as 01000000.
    const std::string loop6 = "00000000000000000000000001000000";
    const auto r6 =
        d::parse_proc_net_tcp(header + line(loop6 + ":C738", loop6 + ":24BC", "01", "1000"), v6);
    EXPECT_EQ(r6.status, Status::found) << r6.why;
    EXPECT_EQ(r6.uid, 1000u);
    EXPECT_EQ(d::parse_proc_net_tcp(header + line(peer4, own4, "01", "1000"), v6).status,
              Status::not_found);
}

// The table is read in chunks of 64 KiB: a line cut by a chunk's end is read whole, and so is a
// last line without a newline.
TEST(PeerOwnerParse, TableFilesAreReadAcrossChunks) {
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the table's addresses are written as a little-endian machine shows them";
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("peer-table-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(dir);
    auto line = [](const std::string& local, const std::string& st, const std::string& uid,
                   const std::string& inode) {
        return "   3: " + local + " 0100007F:24BC " + st +
               " 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
               " 1 0000000000000000 20 4 30 10 -1\n";
    };
    // Local port 0050 is 80, and the line is otherwise live with uid 0, so a match on the wrong
    // line would show up as uid 0 instead of 1000.
    const std::string filler = line("0100007F:0050", "01", "0", "77");  // another connection
    const std::string peer_line = line("0100007F:C738", "01", "1000", "5150");
    // Filler up to a few bytes before 64 KiB, so that the next line straddles the boundary.
    std::string before;
    while (before.size() + filler.size() < 65536 - 20) before += filler;
    // Guards the layout in case the line format changes. A filler line is 123 bytes, so the loop
    // stops after 532 of them, at 65436. The peer's 128-byte line then ends at 65564, and the
    // boundary at 65536 cuts it after 100 bytes.
    ASSERT_LT(before.size(), 65536u);
    ASSERT_GT(before.size() + peer_line.size(), 65536u);
    std::string tail = peer_line;
    tail.pop_back();

    struct Case {
        const char* name;
        std::string text;
        Status status;
    };
    // In the second case one filler line crosses the boundary and the peer's line ends the file in
    // the next chunk. In the third the remnant comes first and the text runs on past 64 KiB.
    const Case cases[] = {
        {"across the boundary", before + peer_line + filler, Status::found},
        {"last, without newline", before + filler + filler + tail, Status::found},
        {"only its remnant", line("0100007F:C738", "06", "0", "0") + before + filler,
         Status::not_found},
        {"absent", before + before, Status::not_found},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/tcp";
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before it is read. Truncating removes the previous case's table.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        const auto r = d::owner_in_table_file(path.c_str(), CONN);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.why;
        if (c.status == Status::found) {
            EXPECT_EQ(r.uid, 1000u) << c.name;
        }
        // The remnant is in the first chunk, so the reason it gives must survive the reading of
        // the rest, where nothing matches.
        if (std::string(c.name) == "only its remnant") {
            EXPECT_NE(r.why.find("closed"), std::string::npos) << r.why;
        }
    }
    const auto missing = d::owner_in_table_file((dir + "/none").c_str(), CONN);
    // A table that can't be opened is failed and not not_found, since it says nothing about the
    // connection. The reason must name the path.
    EXPECT_EQ(missing.status, Status::failed);
    EXPECT_NE(missing.why.find(dir + "/none"), std::string::npos) << missing.why;
    std::filesystem::remove_all(dir);
}

#endif  // __linux__
