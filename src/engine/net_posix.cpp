// Sockets on Linux and macOS.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/net.hpp"
#include "engine/net_posix.hpp"

namespace quillet::net {

namespace {

// Carries out the socket interface of the engine with POSIX calls. listen_tcp and
// accept_connection take new descriptors from the detail functions, which return them already
// non-blocking, and hand them out in a Socket that closes them. Reading, writing and polling then
// work on the bare handle and turn errno into small result codes, so errno has to be read before
// another system call can change it.
int fd_of(SocketHandle s) {
    return static_cast<int>(s);
}

// A family other than IPv4 or IPv6 leaves the buffer as it starts, so the result is an empty
// string.
std::string address_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf,
                    sizeof buf);
    return buf;
}

// Linux can refuse the broken-pipe signal per call; elsewhere ignoring it (init()) does.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

// The held descriptor is closed before the new one is stored, so `handle` must not be the one
// already held.
void Socket::reset(SocketHandle handle) {
    if (handle_ != NO_SOCKET) ::close(fd_of(handle_));
    handle_ = handle;
}

void init() {
    // Writes to a connection the client has closed must fail, not end the process (TLS writes
    // go through the library's own calls, which cannot ask for that per call).
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Reads errno, so call it before any other system call can overwrite the error.
std::string last_error_text() {
    return std::strerror(errno);
}

Socket listen_tcp(const std::string& host, int port, int backlog, int& bound_port) {
    init();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error(
            fmt::format("Cannot listen on {}:{}: {}", host, port, ::gai_strerror(rc)));
    // Frees the address list on every way out, the exceptions below included.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Socket socket;
    int error = 0;
    // The first address that both binds and listens wins. A candidate that fails is closed at the
    // end of its round, and `error` keeps only the latest failure.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        Socket candidate(detail::open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (!candidate) {
            error = errno;
            continue;
        }
        // Address reuse lets a restart bind again at once; port sharing stays off so that a
        // second instance cannot listen on the same port.
        int yes = 1;
        ::setsockopt(fd_of(candidate.get()), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd_of(candidate.get()), ai->ai_addr, ai->ai_addrlen) == 0 &&
            ::listen(fd_of(candidate.get()), backlog) == 0) {
            socket = std::move(candidate);
            break;
        }
        // Saved while `candidate` is still open: its destructor calls close(), which may change
        // errno.
        error = errno;
    }
    if (!socket) {
        if (error == EADDRINUSE)
            throw std::runtime_error(fmt::format("Port {} not free on {}", port, host));
        throw std::runtime_error(
            fmt::format("Cannot listen on {}:{}: {}", host, port, std::strerror(error)));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_of(socket.get()), reinterpret_cast<sockaddr*>(&ss), &len);
    // Port 0 lets the system choose at bind, so the port is asked back from the socket. It comes
    // in network byte order: 8080 is the bytes 1F 90, which a little-endian machine would read as
    // 36895 without ntohs.
    bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
    return socket;
}

AcceptResult accept_connection(SocketHandle listener, Socket& socket, std::string& remote_addr) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = detail::accept_socket(fd_of(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd < 0) {
        // These two concern a single attempt, so the next accept may succeed at once. Errors not
        // listed here or on the next line all end as Exhausted.
        if (errno == EINTR || errno == ECONNABORTED) return AcceptResult::Retry;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptResult::Empty;
        return AcceptResult::Exhausted;
    }
    // Closes whatever the caller's `socket` held before. On the other results `socket` and
    // `remote_addr` stay untouched.
    socket.reset(fd);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    remote_addr = address_text(ss);
    return AcceptResult::Accepted;
}

std::ptrdiff_t receive(SocketHandle socket, char* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::recv(fd_of(socket), buffer, size, 0);
        // Zero passes through as the end of the stream. A `size` of 0 would also give 0, so
        // callers need a non-empty buffer to tell the two apart.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? IO_WOULD_BLOCK : IO_FAILED;
    }
}

std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size) {
    while (true) {
        const ssize_t n = ::send(fd_of(socket), data, size, kSendFlags);
        // The count can be less than `size`; the caller has to send the rest from data + n.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? IO_WOULD_BLOCK : IO_FAILED;
    }
}

void shutdown_send(SocketHandle socket) {
    ::shutdown(fd_of(socket), SHUT_WR);
}

int poll(std::vector<PollEntry>& entries, int timeout_ms) {
    std::vector<pollfd> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        short events = 0;
        if (entries[i].events & POLL_READ) events |= POLLIN;
        if (entries[i].events & POLL_WRITE) events |= POLLOUT;
        // The system skips negative descriptors and clears their `revents`, so both vectors keep
        // the same indexes.
        fds[i] = {entries[i].socket == NO_SOCKET ? -1 : fd_of(entries[i].socket), events, 0};
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    // On both failures the entries keep the `revents` of the previous wait.
    if (n < 0) return errno == EINTR ? -1 : -2;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const short r = fds[i].revents;
        short out = 0;
        if (r & POLLIN) out |= POLL_READ;
        if (r & POLLOUT) out |= POLL_WRITE;
        if (r & (POLLERR | POLLNVAL)) out |= POLL_ERROR;
        // Errors and hang-ups are reported even when not asked for. A hang-up can come with unread
        // data: POLLIN and POLLHUP together give 1 + 8 = 9.
        if (r & POLLHUP) out |= POLL_HANGUP;
        entries[i].revents = out;
    }
    return n;
}

}  // namespace quillet::net
