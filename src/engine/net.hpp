// The little of the system's socket interface that the connection engine uses: owned sockets, a
// listening socket, non-blocking accept, reads and writes, waiting on many sockets at once, and a
// wake-up that another thread can signal. One back end per system family.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillet::net {

// A socket as the system names it (a descriptor, or a SOCKET on Windows).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

// Closes the socket it holds.
class Socket {
  public:
    Socket() = default;
    explicit Socket(SocketHandle handle) : handle_(handle) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, NO_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, NO_SOCKET));
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != NO_SOCKET; }
    void reset(SocketHandle handle = NO_SOCKET);

  private:
    SocketHandle handle_ = NO_SOCKET;
};

// Prepares the socket layer, once per process (later calls do nothing). Writes to a connection
// that the peer has closed fail with an error instead of ending the process.
void init();

// The text of the last socket error of this thread.
std::string last_error_text();

// A non-blocking listening TCP socket on `host` (a numeric address) and `port` (0: any free
// port), not inherited by child processes. The address can be bound again at once after a
// restart, but no second socket can listen on it while this one does. Raises std::runtime_error
// "Port <port> not free on <host>" when the port is taken, else "Cannot listen on ...".
// `bound_port` receives the port actually bound.
Socket listen_tcp(const std::string& host, int port, int backlog, int& bound_port);

enum class AcceptResult {
    Accepted,   // `socket` holds the new connection
    Empty,      // nothing waits to be accepted
    Retry,      // interrupted or the client gave up meanwhile: try again at once
    Exhausted,  // out of descriptors or memory: try again later
};

// Accepts one waiting connection from `listener`: non-blocking, not inherited by child
// processes, small writes sent at once (no Nagle delay). `remote_addr` gets the peer's numeric
// address.
AcceptResult accept_connection(SocketHandle listener, Socket& socket, std::string& remote_addr);

// Outcome of a read or a write that did not move bytes.
inline constexpr std::ptrdiff_t IO_WOULD_BLOCK = -1;
inline constexpr std::ptrdiff_t IO_FAILED = -2;

// Reads up to `size` bytes: the count read, 0 when the peer closed its side, IO_WOULD_BLOCK or
// IO_FAILED. Interrupted calls are retried.
std::ptrdiff_t receive(SocketHandle socket, char* buffer, std::size_t size);
// Writes up to `size` bytes: the count written, IO_WOULD_BLOCK or IO_FAILED. Interrupted calls
// are retried.
std::ptrdiff_t send(SocketHandle socket, const char* data, std::size_t size);
// Ends the sending side: the peer reads an end of stream after what was sent.
void shutdown_send(SocketHandle socket);

// Event bits of a poll entry.
inline constexpr short POLL_READ = 1;
inline constexpr short POLL_WRITE = 2;
inline constexpr short POLL_ERROR = 4;   // in `revents` only
inline constexpr short POLL_HANGUP = 8;  // in `revents` only

struct PollEntry {
    SocketHandle socket = NO_SOCKET;  // NO_SOCKET: the entry is skipped
    short events = 0;
    short revents = 0;
};

// Waits up to `timeout_ms` (negative: without limit) until an entry is ready and sets the
// `revents` of every entry. Returns the count of ready entries, 0 on time-out, -1 when
// interrupted by a signal (wait again) and -2 on a failure (see last_error_text()).
int poll(std::vector<PollEntry>& entries, int timeout_ms);

// Makes a thread waiting in poll() wake up: the read side becomes readable when signalled and
// stays so until drained. Signalling from many threads at once is safe; signals coalesce.
class Waker {
  public:
    // Raises std::runtime_error when the system cannot make one.
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void signal();
    // Consumes what signals made readable.
    void drain();
    // What to poll for POLL_READ.
    SocketHandle read_side() const { return read_.get(); }

  private:
    Socket read_;
    Socket write_;  // may be the same object as read_ (an event counter): then empty
};

}  // namespace quillet::net
