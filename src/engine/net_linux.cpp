// The Linux side of the socket back end: sockets made non-blocking and close-on-exec in one call,
// and an event counter as the wake-up.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/net.hpp"
#include "engine/net_posix.hpp"

namespace quillet::net {

namespace detail {

int open_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int accept_socket(int listener, sockaddr* address, socklen_t* length) {
    return ::accept4(listener, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

}  // namespace detail

Waker::Waker() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    read_.reset(fd);
}

Waker::~Waker() = default;

void Waker::signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(read_.get()), &one, sizeof one);
}

void Waker::drain() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(static_cast<int>(read_.get()), &count, sizeof count);
}

}  // namespace quillet::net
