// The Windows back end of the peer-owner lookup. The system's TCP table names the process that
// owns each connection end; the peer's end is the row whose local address is our peer address and
// whose remote address is our local one. The user is that process's token's account, compared
// with the account of this process's token.
//
// Under wine, Windows' tables name no owning process, and a peer may be a program of the host
// system rather than a Windows one: there both ends are Unix sockets, and the host kernel's own
// socket table (/proc/net/tcp, tcp6) names the Unix account that owns each end. The peer is then
// the same user when one account owns both ends.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// These build on <windows.h>.
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/peer_owner_win.hpp"

namespace quillet::peer {

namespace {

std::string error_text(const char* what, DWORD error) {
    return std::string(what) + ": error " + std::to_string(error);
}

// Closes a handle of the system when it goes.
class Handle {
  public:
    Handle() = default;
    ~Handle() {
        if (h_) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE* out() { return &h_; }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_ = nullptr;
};

// One end of a connection: the address as 16 bytes (IPv4 as ::ffff:a.b.c.d), port in network
// byte order as the table holds it.
struct End {
    std::uint8_t address[16] = {};
    std::uint16_t port = 0;
    bool v4() const {
        static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(address, prefix, 12) == 0;
    }
    bool same(const std::uint8_t* other_address, DWORD other_port) const {
        return std::memcmp(address, other_address, 16) == 0 &&
               port == static_cast<std::uint16_t>(other_port & 0xffff);
    }
};

std::optional<End> end_of(const sockaddr_storage& s) {
    End e;
    if (s.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        e.address[10] = e.address[11] = 0xff;
        std::memcpy(e.address + 12, &in.sin_addr, 4);
        e.port = in.sin_port;
        return e;
    }
    if (s.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
        std::memcpy(e.address, &in6.sin6_addr, 16);
        e.port = in6.sin6_port;
        return e;
    }
    return std::nullopt;
}

// The table of one family with owning processes; empty with `why` on failure. The table can grow
// between the size query and the copy, hence the retries.
std::vector<unsigned char> tcp_table(ULONG family, std::string& why) {
    std::vector<unsigned char> buffer(16384);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            why = error_text("GetExtendedTcpTable", rc);
            return {};
        }
        buffer.resize(size + size / 4 + 1024);
    }
    why = "GetExtendedTcpTable: the table kept growing";
    return {};
}

template <typename Table, typename Row>
const Row* rows_of(const void* table, std::size_t size, DWORD& count) {
    count = 0;
    if (size < offsetof(Table, table)) return nullptr;
    const auto* t = static_cast<const Table*>(table);
    const std::size_t room = (size - offsetof(Table, table)) / sizeof(Row);
    count = static_cast<DWORD>(std::min<std::size_t>(t->dwNumEntries, room));
    return reinterpret_cast<const Row*>(static_cast<const unsigned char*>(table) +
                                        offsetof(Table, table));
}

// The process owning the peer's end in this system's tables, 0 when none has it.
DWORD owning_pid(const sockaddr_storage& local, const sockaddr_storage& peer, std::string& why) {
    const auto l = end_of(local), p = end_of(peer);
    // IPv6 connections, and dual-stack sockets that reached an IPv4 address through a mapped one,
    // are in the IPv6 table; the IPv4 table is read first for IPv4 connections.
    std::vector<ULONG> families;
    if (l->v4() && p->v4()) families.push_back(AF_INET);
    families.push_back(AF_INET6);
    std::string failure;
    for (const ULONG family : families) {
        const auto buffer = tcp_table(family, failure);
        if (buffer.empty()) continue;
        if (const DWORD pid = detail::owning_pid_in(buffer.data(), buffer.size(),
                                                    static_cast<int>(family), local, peer))
            return pid;
    }
    why = failure.empty() ? "no process owns the other end of the connection" : failure;
    return 0;
}

// The account of a process's token as a copied SID; empty with `why` on failure.
std::vector<unsigned char> token_user(HANDLE process, std::string& why) {
    Handle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, token.out())) {
        why = error_text("OpenProcessToken", ::GetLastError());
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        why = error_text("GetTokenInformation", ::GetLastError());
        return {};
    }
    std::vector<unsigned char> info(size);
    if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
        why = error_text("GetTokenInformation", ::GetLastError());
        return {};
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) {
        why = error_text("CopySid", ::GetLastError());
        return {};
    }
    return copy;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return error_text("ConvertSidToStringSid", ::GetLastError());
    std::string out;
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(static_cast<std::size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(n - 1));
    }
    ::LocalFree(text);
    return out;
}

// The host system's file at a Unix path, read whole up to `limit` bytes, when this process runs
// on wine; nullopt elsewhere (wine alone translates Unix paths) or when it cannot be read.
std::optional<std::string> read_unix_file(const char* unix_path, std::size_t limit) {
    using DosName = WCHAR*(CDECL*)(const char*);
    static const auto to_dos = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<DosName>(reinterpret_cast<void*>(
                            ::GetProcAddress(kernel, "wine_get_dos_file_name")))
                      : nullptr;
    }();
    if (!to_dos) return std::nullopt;
    WCHAR* dos = to_dos(unix_path);
    if (!dos) return std::nullopt;
    Handle file;
    *file.out() = ::CreateFileW(dos, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ::HeapFree(::GetProcessHeap(), 0, dos);
    if (file.get() == INVALID_HANDLE_VALUE) {
        *file.out() = nullptr;
        return std::nullopt;
    }
    // Files of /proc give no size: read until the end.
    std::string text;
    char chunk[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
        if (got == 0) return text;
        if (text.size() + got > limit) return std::nullopt;
        text.append(chunk, got);
    }
}

// The owner of the peer's end as the host kernel's socket tables give it, under wine.
std::optional<PeerOwner> unix_owner(const sockaddr_storage& local, const sockaddr_storage& peer) {
    // A busy machine has some ten thousand sockets of 150 bytes each.
    constexpr std::size_t kLimit = 16u << 20;
    const auto l = end_of(local), p = end_of(peer);
    // The two ends may sit in different tables: a dual-stack client reaching an IPv4 listener
    // has an IPv6 socket with mapped addresses.
    const char* files[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    const int families[] = {AF_INET, AF_INET6};
    detail::UnixEnds found;
    for (int i = 0; i < 2 && !(found.ours && found.peers); ++i) {
        if (families[i] == AF_INET && !(l->v4() && p->v4())) continue;
        const auto text = read_unix_file(files[i], kLimit);
        if (!text) continue;
        const detail::UnixEnds ends = detail::unix_owners_in(*text, families[i], local, peer);
        if (!found.ours) found.ours = ends.ours;
        if (!found.peers) found.peers = ends.peers;
    }
    if (!found.ours || !found.peers) return std::nullopt;
    return PeerOwner{*found.ours == *found.peers ? Verdict::same_user : Verdict::other_user,
                     "unix uid " + std::to_string(*found.peers)};
}

PeerOwner lookup(net::SocketHandle fd) {
    const SOCKET s = static_cast<SOCKET>(fd);
    int type = 0, type_size = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &type_size) != 0)
        return {Verdict::unknown, error_text("getsockopt", ::WSAGetLastError())};
    if (type != SOCK_STREAM) return {Verdict::unknown, "not a TCP socket"};
    sockaddr_storage local_address{}, peer_address{};
    int local_size = sizeof local_address, peer_size = sizeof peer_address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local_address), &local_size) != 0)
        return {Verdict::unknown, error_text("getsockname", ::WSAGetLastError())};
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer_address), &peer_size) != 0)
        return {Verdict::unknown, error_text("getpeername", ::WSAGetLastError())};
    if (!end_of(local_address) || !end_of(peer_address))
        return {Verdict::unknown, "not an IPv4 or IPv6 socket"};

    std::string why;
    const DWORD pid = owning_pid(local_address, peer_address, why);
    if (pid == 0) {
        if (auto owner = unix_owner(local_address, peer_address)) return *owner;
        return {Verdict::unknown, why};
    }
    return detail::owner_of_process(pid);
}

}  // namespace

namespace detail {

unsigned long owning_pid_in(const void* table, std::size_t size, int family,
                            const sockaddr_storage& local, const sockaddr_storage& peer) {
    const auto l = end_of(local), p = end_of(peer);
    if (!l || !p) return 0;
    DWORD count = 0;
    if (family == AF_INET) {
        const auto* rows =
            rows_of<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(table, size, count);
        for (DWORD i = 0; i < count; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows[i];
            std::uint8_t own[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            std::uint8_t other[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            std::memcpy(own + 12, &row.dwLocalAddr, 4);
            std::memcpy(other + 12, &row.dwRemoteAddr, 4);
            if (p->same(own, row.dwLocalPort) && l->same(other, row.dwRemotePort) &&
                row.dwOwningPid != 0)
                return row.dwOwningPid;
        }
    } else if (family == AF_INET6) {
        const auto* rows =
            rows_of<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(table, size, count);
        for (DWORD i = 0; i < count; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = rows[i];
            if (p->same(row.ucLocalAddr, row.dwLocalPort) &&
                l->same(row.ucRemoteAddr, row.dwRemotePort) && row.dwOwningPid != 0)
                return row.dwOwningPid;
        }
    }
    return 0;
}

namespace {

// An end as the kernel's table writes it: the address as 32-bit words in the machine's byte
// order (one for IPv4, four for IPv6), each in eight hex digits, then a colon and the port in
// four.
std::string unix_table_end(const End& e, int family) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    const int first = family == AF_INET ? 12 : 0;
    for (int word = first; word < 16; word += 4)
        for (int b = 3; b >= 0; --b) {
            const std::uint8_t byte = e.address[word + b];
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    const unsigned port = ntohs(e.port);
    out += ':';
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(port >> shift) & 15];
    return out;
}

}  // namespace

UnixEnds unix_owners_in(std::string_view table, int family, const sockaddr_storage& local,
                        const sockaddr_storage& peer) {
    UnixEnds ends;
    const auto l = end_of(local), p = end_of(peer);
    if (!l || !p || (family != AF_INET && family != AF_INET6)) return ends;
    if (family == AF_INET && !(l->v4() && p->v4())) return ends;
    const std::string ours = unix_table_end(*l, family), peers = unix_table_end(*p, family);
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // "sl local remote st tx:rx tr:when retransmits uid timeout inode ..."
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos ||
            uid.size() > 10)
            continue;
        const unsigned long account = std::stoul(uid);
        if (from == ours && to == peers) ends.ours = account;
        if (from == peers && to == ours) ends.peers = account;
    }
    return ends;
}

PeerOwner owner_of_process(unsigned long pid) {
    std::string why;

    // This process's account, read once: it does not change while the process runs.
    static const std::vector<unsigned char> own_sid = [] {
        std::string ignored;
        return token_user(::GetCurrentProcess(), ignored);
    }();
    if (own_sid.empty()) return {Verdict::unknown, "the account of this process is unknown"};

    Handle process;
    *process.out() = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process.get())
        return {Verdict::unknown,
                error_text(("OpenProcess(" + std::to_string(pid) + ")").c_str(), ::GetLastError())};
    const auto sid = token_user(process.get(), why);
    if (sid.empty()) return {Verdict::unknown, "process " + std::to_string(pid) + ": " + why};
    PeerOwner result;
    result.verdict = ::EqualSid(const_cast<unsigned char*>(sid.data()),
                                const_cast<unsigned char*>(own_sid.data()))
                         ? Verdict::same_user
                         : Verdict::other_user;
    result.who = sid_text(const_cast<unsigned char*>(sid.data()));
    return result;
}

}  // namespace detail

PeerOwner owner_of(net::SocketHandle fd) {
    try {
        return lookup(fd);
    } catch (...) {  // out of memory; the short text needs none
        return PeerOwner{Verdict::unknown, "no memory"};
    }
}

}  // namespace quillet::peer
