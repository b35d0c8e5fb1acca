// The Windows peer-owner lookup on real loop-back connections: the TCP table's row of the peer's
// end, its process and that process's account.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// These build on <windows.h>.
#include <iphlpapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/net.hpp"
#include "engine/peer_owner.hpp"
#include "engine/peer_owner_win.hpp"

namespace net = quillet::net;
namespace peer = quillet::peer;

namespace quillet::peer {
// Verdicts by name in failure messages.
void PrintTo(Verdict v, std::ostream* os) {
    *os << (v == Verdict::same_user    ? "same_user"
            : v == Verdict::other_user ? "other_user"
                                       : "unknown");
}
}  // namespace quillet::peer

namespace {

// The SID text of this process's account, read here independently of the code under test.
std::string own_sid_text() {
    HANDLE token = nullptr;
    // Failure gives an empty text, which the tests reject by asking for the "S-1-" prefix before
    // they compare anything with it.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    // A SID varies in length, so the first call, without a buffer, is expected to fail and only
    // reports the size needed.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    std::string out;
    if (::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        char* text = nullptr;
        // The call allocates the text itself; it is copied into out and must be given back with
        // LocalFree.
        if (::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
            out = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return out;
}

// A blocking client of this process of `family`, connected to `address` and `port`.
net::Socket connect_to(int family, const char* address, int port) {
    net::Socket s(static_cast<net::SocketHandle>(::socket(family, SOCK_STREAM, IPPROTO_TCP)));
    // Large enough for either family; size later holds the length of the address form really used,
    // which connect needs.
    sockaddr_storage to{};
    int size;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(to);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<u_short>(port));
        ::inet_pton(AF_INET, address, &in.sin_addr);
        size = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<u_short>(port));
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        if (std::string(address).rfind("::ffff:", 0) == 0) {
            DWORD v6only = 0;  // a dual-stack socket reaching an IPv4 listener
            ::setsockopt(static_cast<SOCKET>(s.get()), IPPROTO_IPV6, IPV6_V6ONLY,
                         reinterpret_cast<const char*>(&v6only), sizeof v6only);
        }
        size = sizeof in6;
    }
    EXPECT_EQ(::connect(static_cast<SOCKET>(s.get()), reinterpret_cast<sockaddr*>(&to), size), 0)
        << net::last_error_text();
    return s;
}

net::Socket accept_one(net::SocketHandle listener) {
    net::Socket accepted;
    std::string remote;
    for (;;) {
        std::vector<net::PollEntry> entries{{listener, net::POLL_READ, 0}};
        // The limit of 60 seconds applies to each round; a timeout or an error ends the loop and
        // is recorded as a failure below.
        if (net::poll(entries, 60000) <= 0) break;
        const auto r = net::accept_connection(listener, accepted, remote);
        if (r == net::AcceptResult::Accepted) return accepted;
        // Retry and Empty mean that this round yielded no connection, so the loop polls again; any
        // other result is final.
        if (r != net::AcceptResult::Retry && r != net::AcceptResult::Empty) break;
    }
    ADD_FAILURE() << "no connection arrived";
    // The socket is empty here, so callers must test it before use.
    return accepted;
}

// Whether this system's TCP table names the processes owning connections: it names none under
// some emulators, where a lookup can then only answer that it does not know.
bool table_names_owners() {
    DWORD size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    // The table can grow between the two calls when other programs open connections; the spare
    // 4096 bytes leave room for that.
    std::vector<unsigned char> buffer(size + 4096);
    // In and out parameter: it must state the whole buffer, spare room included, before the second
    // call.
    size = static_cast<DWORD>(buffer.size());
    if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) !=
        NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    // Finds something only while this process owns a TCP socket, so the caller keeps a listener
    // open during the call.
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwOwningPid == ::GetCurrentProcessId()) return true;
    return false;
}

bool on_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

sockaddr_storage v4(const char* address, u_short port) {
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return s;
}

sockaddr_storage v6(const char* address, u_short port) {
    sockaddr_storage s{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &in6.sin6_addr);
    return s;
}

MIB_TCPROW_OWNER_PID row4(const char* local, u_short local_port, const char* remote,
                          u_short remote_port, DWORD pid) {
    MIB_TCPROW_OWNER_PID r{};
    // The zeroed row is filled as the system does it: addresses and ports in network byte order,
    // the port in the low 16 bits of its DWORD. Port 9404 is 0x24BC and is stored as 0xBC24.
    r.dwState = MIB_TCP_STATE_ESTAB;
    ::inet_pton(AF_INET, local, &r.dwLocalAddr);
    r.dwLocalPort = htons(local_port);
    ::inet_pton(AF_INET, remote, &r.dwRemoteAddr);
    r.dwRemotePort = htons(remote_port);
    r.dwOwningPid = pid;
    return r;
}

MIB_TCP6ROW_OWNER_PID row6(const char* local, u_short local_port, const char* remote,
                           u_short remote_port, DWORD pid) {
    // Zeroing also leaves both scope ids at 0, which fits the loop-back and mapped addresses used
    // here.
    MIB_TCP6ROW_OWNER_PID r{};
    r.dwState = MIB_TCP_STATE_ESTAB;
    ::inet_pton(AF_INET6, local, r.ucLocalAddr);
    r.dwLocalPort = htons(local_port);
    ::inet_pton(AF_INET6, remote, r.ucRemoteAddr);
    r.dwRemotePort = htons(remote_port);
    r.dwOwningPid = pid;
    return r;
}

unsigned long detail_pid(const std::vector<unsigned char>& table, int family,
                         const sockaddr_storage& local, const sockaddr_storage& peer) {
    // The ends are given as our socket sees them, local first; the row sought has them the other
    // way round.
    return quillet::peer::detail::owning_pid_in(table.data(), table.size(), family, local, peer);
}

// A table as GetExtendedTcpTable writes it: the count, then the rows.
template <typename Table, typename Row>
std::vector<unsigned char> table_of(const std::vector<Row>& rows, DWORD claimed_count) {
    // offsetof gives where the rows begin; sizeof(Table) would already include one row, as the
    // structure declares an array of one.
    std::vector<unsigned char> out(offsetof(Table, table) + rows.size() * sizeof(Row));
    // The count is written as claimed, independent of the number of rows, so that a table can
    // state more rows than it holds.
    std::memcpy(out.data(), &claimed_count, sizeof claimed_count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!rows.empty())
        std::memcpy(out.data() + offsetof(Table, table), rows.data(), rows.size() * sizeof(Row));
    return out;
}

}  // namespace

// Our end 127.0.0.1:9404, the peer's 127.0.0.1:51000: the peer's row is the one whose local end
// is the peer, not our own accepted socket's row, and a row without an owner is passed over.
TEST(PeerOwnerTable, FindsThePeersRowOnly) {
    const auto local = v4("127.0.0.1", 9404), peer = v4("127.0.0.1", 51000);
    const auto ours = row4("127.0.0.1", 9404, "127.0.0.1", 51000, 111);
    const auto theirs = row4("127.0.0.1", 51000, "127.0.0.1", 9404, 222);
    // The same ends as theirs but process id 0, as the system lists connections that no process
    // owns any longer.
    const auto remnant = row4("127.0.0.1", 51000, "127.0.0.1", 9404, 0);
    const auto other_port = row4("127.0.0.1", 51001, "127.0.0.1", 9404, 333);
    using T4 = MIB_TCPTABLE_OWNER_PID;
    struct Case {
        const char* name;
        std::vector<MIB_TCPROW_OWNER_PID> rows;
        DWORD claimed;  // the count the table states
        unsigned long pid;
    };
    // In the last case the table states 1000000 rows but holds one, 28 bytes in all: the lookup
    // has to stop at the end of the buffer, not at the count.
    const Case cases[] = {
        {"ours then theirs", {ours, theirs}, 2, 222}, {"only ours", {ours, other_port}, 2, 0},
        {"without owner", {remnant}, 1, 0},           {"empty", {}, 0, 0},
        {"count past the rows", {ours}, 1000000, 0},
    };
    for (const auto& c : cases) {
        const auto table = table_of<T4>(c.rows, c.claimed);
        EXPECT_EQ(detail_pid(table, AF_INET, local, peer), c.pid) << c.name;
    }
    // Shorter than the count itself.
    const unsigned char tiny[2] = {5, 0};
    // Two bytes cannot hold the 4-byte count, so it must not be read at all.
    EXPECT_EQ(quillet::peer::detail::owning_pid_in(tiny, sizeof tiny, AF_INET, local, peer), 0u);

    // The IPv6 table: ::1, and a dual-stack socket reaching an IPv4 listener (mapped addresses).
    using T6 = MIB_TCP6TABLE_OWNER_PID;
    // The second and third rows share their ports, so only the addresses tell 444 from 555.
    const auto table6 = table_of<T6>(
        std::vector<MIB_TCP6ROW_OWNER_PID>{
            row6("::1", 9404, "::1", 51000, 111), row6("::1", 51000, "::1", 9404, 444),
            row6("::ffff:127.0.0.1", 51000, "::ffff:127.0.0.1", 9404, 555)},
        3);
    EXPECT_EQ(detail_pid(table6, AF_INET6, v6("::1", 9404), v6("::1", 51000)), 444u);
    EXPECT_EQ(detail_pid(table6, AF_INET6, local, peer), 555u);
}

TEST(PeerOwnerProcess, ThisProcessIsTheSameUserAndAMissingOneIsUnknown) {
    const std::string own = own_sid_text();
    // Without this check an empty text from a failed read could equal an empty answer below.
    ASSERT_EQ(own.rfind("S-1-", 0), 0u) << own;
    const peer::PeerOwner self = peer::detail::owner_of_process(::GetCurrentProcessId());
    EXPECT_EQ(self.verdict, peer::Verdict::same_user) << self.who;
    EXPECT_EQ(self.who, own);
    // Process ids are multiples of 4: this one is never in use.
    const peer::PeerOwner none = peer::detail::owner_of_process(0xfffffffbu);
    EXPECT_EQ(none.verdict, peer::Verdict::unknown);
    // For an unknown verdict, who carries the reason in place of the SID, here the call that
    // failed.
    EXPECT_NE(none.who.find("OpenProcess"), std::string::npos) << none.who;
}

TEST(PeerOwner, AConnectionMadeByThisProcessIsTheSameUser) {
    const std::string own = own_sid_text();
    ASSERT_EQ(own.rfind("S-1-", 0), 0u) << own;
    // Where the system's table names no owners (wine), the host kernel's table tells the owner
    // by its Unix account; elsewhere the system's answer is the account of this process.
    bool by_unix_account = false;
    {
        int port = 0;
        net::Socket probe = net::listen_tcp("127.0.0.1", 0, 16, port);  // a row of this process
        if (!table_names_owners()) {
            if (!on_wine()) GTEST_SKIP() << "this system's TCP table names no owning processes";
            by_unix_account = true;
        }
    }
    struct Case {
        const char* listen_host;
        int family;
        const char* connect_address;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen_host) + " <- " + c.connect_address);
        net::Socket listener;
        int port = 0;
        try {
            listener = net::listen_tcp(c.listen_host, 0, 16, port);
        } catch (const std::runtime_error& e) {
            std::cout << "case left out: " << e.what() << "\n";
            continue;
        }
        net::Socket client = connect_to(c.family, c.connect_address, port);
        net::Socket server = accept_one(listener.get());
        ASSERT_TRUE(server);
        const peer::PeerOwner o = peer::owner_of(server.get());
        EXPECT_EQ(o.verdict, peer::Verdict::same_user) << o.who;
        if (by_unix_account)
            EXPECT_EQ(o.who.rfind("unix uid ", 0), 0u) << o.who;
        else
            EXPECT_EQ(o.who, own);
    }
}

TEST(PeerOwner, WhatIsNotAConnectedTcpSocketIsUnknownWithTheReason) {
    int port = 0;
    net::Socket listener = net::listen_tcp("127.0.0.1", 0, 16, port);
    // The listener is a valid socket without a peer. The array holds its bare handle, so listener
    // must outlive the loop.
    const std::pair<const char*, net::SocketHandle> cases[] = {
        {"no socket", net::NO_SOCKET},
        {"a listening socket", listener.get()},
    };
    for (const auto& [what, handle] : cases) {
        const peer::PeerOwner o = peer::owner_of(handle);
        EXPECT_EQ(o.verdict, peer::Verdict::unknown) << what;
        EXPECT_FALSE(o.who.empty()) << what;
    }
}

// The host kernel's socket table as wine shows it: port 9404 is 24BC, 51000 is C738; addresses
// are 32-bit words in the machine's (little-endian) order.
TEST(PeerOwnerUnixTable, FindsTheAccountOfEachEnd) {
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const std::string v4_rows =
        "   0: 0100007F:24BC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11 1\n"
        "   1: 0100007F:24BC 0100007F:C738 01 00000000:00000000 00:00000000 00000000  1000 0 12 1\n"
        "   2: 0100007F:C738 0100007F:24BC 01 00000000:00000000 00:00000000 00000000 65534 0 13 1\n";
    const std::string v6_rows =
        "   0: 00000000000000000000000001000000:24BC 00000000000000000000000001000000:C738 01 "
        "00000000:00000000 00:00000000 00000000  1000 0 21 1\n"
        "   1: 00000000000000000000000001000000:C738 00000000000000000000000001000000:24BC 01 "
        "00000000:00000000 00:00000000 00000000  1000 0 22 1\n"
        "   2: 0000000000000000FFFF00000100007F:24BC 0000000000000000FFFF00000100007F:C738 01 "
        "00000000:00000000 00:00000000 00000000  1000 0 23 1\n"
        "   3: 0000000000000000FFFF00000100007F:C738 0000000000000000FFFF00000100007F:24BC 01 "
        "00000000:00000000 00:00000000 00000000  1001 0 24 1\n";
    const std::string damaged =
        "   0: 0100007F:24BC 0100007F:C738 01 00000000:00000000 00:00000000 00000000  -5 0 12 1\n"
        "   1: 0100007F:C738 0100007F:24BC 01\n";
    struct Case {
        const char* name;
        std::string table;
        int family;
        sockaddr_storage local, peer;
        std::optional<unsigned long> ours, peers;
    };
    const Case cases[] = {
        {"another account's client", heading + v4_rows, AF_INET, v4("127.0.0.1", 9404),
         v4("127.0.0.1", 51000), 1000, 65534},
        {"a peer whose row is gone", heading + v4_rows.substr(0, v4_rows.rfind("   2:")),
         AF_INET, v4("127.0.0.1", 9404), v4("127.0.0.1", 51000), 1000, std::nullopt},
        {"a connection of other ports", heading + v4_rows, AF_INET, v4("127.0.0.1", 9404),
         v4("127.0.0.1", 51001), std::nullopt, std::nullopt},
        {"an IPv4 end in the IPv6 table, mapped", heading + v6_rows, AF_INET6,
         v4("127.0.0.1", 9404), v4("127.0.0.1", 51000), 1000, 1001},
        {"IPv6 loopback", heading + v6_rows, AF_INET6, v6("::1", 9404), v6("::1", 51000), 1000,
         1000},
        {"IPv4 mapped into IPv6", heading + v6_rows, AF_INET6, v6("::ffff:127.0.0.1", 9404),
         v6("::ffff:127.0.0.1", 51000), 1000, 1001},
        {"IPv4 ends are not looked for in the IPv6 table as plain words", heading + v6_rows,
         AF_INET, v4("127.0.0.1", 9404), v4("127.0.0.1", 51000), std::nullopt, std::nullopt},
        {"damaged rows are no rows", heading + damaged, AF_INET, v4("127.0.0.1", 9404),
         v4("127.0.0.1", 51000), std::nullopt, std::nullopt},
        {"the heading alone", heading, AF_INET, v4("127.0.0.1", 9404), v4("127.0.0.1", 51000),
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ends = peer::detail::unix_owners_in(c.table, c.family, c.local, c.peer);
        EXPECT_EQ(ends.ours, c.ours);
        EXPECT_EQ(ends.peers, c.peers);
    }
}
