// Sockets on Windows (Winsock 2).
// winsock2.h before windows.h, which would otherwise bring the older socket header.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "engine/net.hpp"

namespace quillet::net {

namespace {

// Carries out the socket interface of the engine with Winsock. Errors come from WSAGetLastError
// instead of errno, and it has to be read before another call replaces it. Sockets start out
// blocking here: listen_tcp and accept_connection switch theirs over themselves, while the Waker
// constructor first uses the blocking state to connect its pair and switches afterwards. Winsock
// must be started before any socket is made, so listen_tcp and the Waker constructor both call
// init() first.
SOCKET as_socket(SocketHandle s) {
    return static_cast<SOCKET>(s);
}
// Maps Winsock's failure value to NO_SOCKET, so that a Socket built from a failed call tests as
// empty and closes nothing.
SocketHandle from_socket(SOCKET s) {
    return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(s);
}

// Asks the system for the message as UTF-16, converts it to UTF-8 and falls back to the bare
// number when there is no text.
std::string error_text(int code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) {
        // The first call only measures, the second fills the string. The length is passed
        // explicitly, so no terminating zero is counted or written.
        const int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                              nullptr, nullptr);
        out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
        if (len > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr,
                                  nullptr);
        // System messages end in a line break, which would split the exception texts that they are
        // put into.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
            out.pop_back();
    }
    // FormatMessageW allocated this buffer with LocalAlloc, so only LocalFree may release it.
    if (text) ::LocalFree(text);
    if (out.empty()) out = "socket error " + std::to_string(code);
    return out;
}

// Gives an empty string for a family other than IPv4 or IPv6.
std::string address_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf,
                    sizeof buf);
    return buf;
}

// Non-blocking, and not inherited by the programs the service starts.
bool make_private_and_non_blocking(SOCKET s) {
    u_long yes = 1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Comes last so that, when it fails, WSAGetLastError still holds its error for the caller.
    // Only this call decides the result.
    return ::ioctlsocket(s, FIONBIO, &yes) == 0;
}

// The no-inherit flag takes effect as the socket is made, leaving no moment in which a child
// process could inherit it. The socket is still blocking when returned.
SOCKET open_socket(int family, int type, int protocol) {
    return ::WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Turns off Nagle's algorithm, which would hold back a small write while earlier data is
// unacknowledged.
void no_delay(SOCKET s) {
    BOOL yes = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace

// The held socket is closed before the new one is stored, so `handle` must not be the one already
// held.
void Socket::reset(SocketHandle handle) {
    if (handle_ != NO_SOCKET) ::closesocket(as_socket(handle_));
    handle_ = handle;
}

void init() {
    // Winsock stays set up for the whole process. There is no broken-pipe signal to ignore.
    static std::once_flag once;
    // If the function throws, call_once leaves the flag unset, so a later init() tries again.
    std::call_once(once, [] {
        WSADATA data{};
        // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
        // Winsock has started.
        if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
            throw std::runtime_error("Cannot start Winsock: " + error_text(rc));
    });
}

// Call it before another socket call on this thread can replace the error.
std::string last_error_text() {
    return error_text(::WSAGetLastError());
}

Socket listen_tcp(const std::string& host, int port, int backlog, int& bound_port) {
    init();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // On Windows getaddrinfo returns Winsock error codes, so error_text can describe them.
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error(
            fmt::format("Cannot listen on {}:{}: {}", host, port, error_text(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Socket socket;
    int error = 0;
    // Takes the first address that passes every step. Failed candidates are closed at the end of
    // their round, and the error of the last one tried decides the exception.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        const SOCKET s = open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        Socket candidate(from_socket(s));
        if (!candidate) {
            error = ::WSAGetLastError();
            continue;
        }
        // Windows lets a socket with address reuse take over a port someone else listens on;
        // exclusive use refuses that, and a restart can still bind at once.
        BOOL yes = TRUE;
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                     sizeof yes);
        // The chain stops at the first step that fails, so the error read below belongs to that
        // step.
        if (make_private_and_non_blocking(s) &&
            ::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 &&
            ::listen(s, backlog) == 0) {
            socket = std::move(candidate);
            break;
        }
        error = ::WSAGetLastError();
    }
    if (!socket) {
        // Binding to a port that another socket holds for exclusive use can fail with WSAEACCES
        // instead of WSAEADDRINUSE; both are reported as a taken port.
        if (error == WSAEADDRINUSE || error == WSAEACCES)
            throw std::runtime_error(fmt::format("Port {} not free on {}", port, host));
        throw std::runtime_error(
            fmt::format("Cannot listen on {}:{}: {}", host, port, error_text(error)));
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(as_socket(socket.get()), reinterpret_cast<sockaddr*>(&ss), &len);
    // Reads back the port that the system chose when `port` was 0. Port 49152 is the bytes C0 00,
    // which would read as 192 without ntohs.
    bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
    return socket;
}

AcceptResult accept_connection(SocketHandle listener, Socket& socket, std::string& remote_addr) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const SOCKET s = ::accept(as_socket(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
        const int e = ::WSAGetLastError();
        // A reset here means that the client dropped its connection before it was accepted; the
        // listener itself still works.
        if (e == WSAEINTR || e == WSAECONNRESET || e == WSAECONNABORTED) return AcceptResult::Retry;
        if (e == WSAEWOULDBLOCK) return AcceptResult::Empty;
        return AcceptResult::Exhausted;
    }
    // Owned from here on, so the socket is closed even if building the address text throws. Any
    // socket the caller held before is closed.
    socket.reset(from_socket(s));
    // Plain accept() takes no flags, so inheritance is switched off only now.
    make_private_and_non_blocking(s);
    no_delay(s);
    remote_addr = address_text(ss);
    return AcceptResult::Accepted;
}

std::ptrdiff_t receive(SocketHandle socket, char* buffer, std::size_t size) {
    // Winsock takes the length as an int. Casting 3 GiB directly would give a negative number; the
    // limit turns it into 1073741824, and the caller reads the rest with further calls.
    const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    while (true) {
        const int n = ::recv(as_socket(socket), buffer, want, 0);
        if (n >= 0) return n;
        const int e = ::WSAGetLastError();
        if (e == WSAEINTR) continue;
        return e == WSAEWOULDBLOCK ? IO_WOULD_BLOCK : IO_FAILED;
    }
}

std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size) {
    // Limited like the length in receive(), so a large block takes several calls. Even below the
    // limit the count written can be short, and the caller continues from there.
    const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    while (true) {
        const int n = ::send(as_socket(socket), data, want, 0);
        if (n >= 0) return n;
        const int e = ::WSAGetLastError();
        if (e == WSAEINTR) continue;
        return e == WSAEWOULDBLOCK ? IO_WOULD_BLOCK : IO_FAILED;
    }
}

void shutdown_send(SocketHandle socket) {
    ::shutdown(as_socket(socket), SD_SEND);
}

int poll(std::vector<PollEntry>& entries, int timeout_ms) {
    // Skipped entries are left out: the system's poll refuses sockets that are not sockets.
    std::vector<WSAPOLLFD> fds;
    // Position in `entries` of each polled socket. With sockets A, NO_SOCKET, B it holds 0 and 2,
    // so the result of fds[1] goes to entries[2].
    std::vector<std::size_t> index;
    fds.reserve(entries.size());
    index.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Cleared up front because skipped entries are never written again below; without this
        // they would keep the events of an earlier wait.
        entries[i].revents = 0;
        if (entries[i].socket == NO_SOCKET) continue;
        SHORT events = 0;
        if (entries[i].events & POLL_READ) events |= POLLRDNORM;
        if (entries[i].events & POLL_WRITE) events |= POLLWRNORM;
        fds.push_back({as_socket(entries[i].socket), events, 0});
        index.push_back(i);
    }
    // WSAPoll fails on an empty list, so the time-out is slept through instead. With a negative
    // time-out and no sockets the thread sleeps forever.
    if (fds.empty()) {
        ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? -1 : -2;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        const SHORT r = fds[k].revents;
        short out = 0;
        if (r & (POLLRDNORM | POLLRDBAND)) out |= POLL_READ;
        if (r & POLLWRNORM) out |= POLL_WRITE;
        // Errors and hang-ups arrive without being asked for, even for an entry whose `events` is
        // 0.
        if (r & (POLLERR | POLLNVAL)) out |= POLL_ERROR;
        if (r & POLLHUP) out |= POLL_HANGUP;
        entries[index[k]].revents = out;
    }
    return n;
}

// The wake-up is a connected pair of loop-back sockets: Windows cannot poll a pipe or an event
// together with sockets.
Waker::Waker() {
    // A Waker may be made before anything listens, so it cannot count on listen_tcp having started
    // Winsock.
    init();
    Socket server(from_socket(open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    Socket client(from_socket(open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    if (!server || !client)
        throw std::runtime_error("Cannot make the wake-up sockets: " + last_error_text());
    BOOL yes = TRUE;
    ::setsockopt(as_socket(server.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int len = sizeof address;
    // The order matters: bind picks a free port, getsockname writes it into `address`, and connect
    // then uses it. The connection completes in the listener's queue before accept is called, so
    // one thread can set up both ends.
    if (::bind(as_socket(server.get()), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::getsockname(as_socket(server.get()), reinterpret_cast<sockaddr*>(&address), &len) != 0 ||
        ::listen(as_socket(server.get()), 1) != 0 ||
        ::connect(as_socket(client.get()), reinterpret_cast<sockaddr*>(&address), len) != 0)
        throw std::runtime_error("Cannot connect the wake-up sockets: " + last_error_text());
    // Only our own client may become the read side: another local program could connect to the
    // port in the short time it listens.
    sockaddr_in mine{};
    // The client's own address and port, to be compared with the peer of each accepted connection.
    int mine_len = sizeof mine;
    ::getsockname(as_socket(client.get()), reinterpret_cast<sockaddr*>(&mine), &mine_len);
    // A stranger's connection is closed at the end of its round and the next one is taken. After
    // 16 strangers, or as soon as accept fails, `read_` is still empty and the constructor throws.
    for (int attempt = 0; attempt < 16 && !read_; ++attempt) {
        sockaddr_in peer{};
        int peer_len = sizeof peer;
        Socket accepted(from_socket(
            ::accept(as_socket(server.get()), reinterpret_cast<sockaddr*>(&peer), &peer_len)));
        if (!accepted) break;
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            read_ = std::move(accepted);
    }
    if (!read_) throw std::runtime_error("Cannot accept the wake-up socket: " + last_error_text());
    write_ = std::move(client);
    // Done only now: a non-blocking connect or accept could have returned before the pair was
    // ready. The listening socket closes when the constructor ends.
    if (!make_private_and_non_blocking(as_socket(read_.get())) ||
        !make_private_and_non_blocking(as_socket(write_.get())))
        throw std::runtime_error("Cannot set up the wake-up sockets: " + last_error_text());
    // A second wake-up must not wait for the acknowledgement of the first.
    no_delay(as_socket(write_.get()));
}

Waker::~Waker() = default;

// Only sends on a handle that stays fixed after construction, so threads share no changing state
// here. Sending never blocks, even when nobody drains.
void Waker::signal() {
    const char one = 1;
    // A full buffer is readable already: the byte is not needed.
    ::send(as_socket(write_.get()), &one, 1, 0);
}

// Reads until nothing is left, which ends only because `read_` is non-blocking. After 300 signals
// it could read 256 bytes, then 44, then stop on the would-block error. It may also swallow a
// signal sent meanwhile, so look for new work after draining, not before.
void Waker::drain() {
    char buf[256];
    while (::recv(as_socket(read_.get()), buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace quillet::net
