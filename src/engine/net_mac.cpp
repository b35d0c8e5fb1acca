// The macOS side of the socket back end: no atomic flags on new sockets, so they are set right
// after; a pipe as the wake-up.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/net.hpp"
#include "engine/net_posix.hpp"

namespace quillet::net {

namespace {

bool make_private_and_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

int finish(int fd) {
    if (fd < 0) return fd;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
    if (!make_private_and_non_blocking(fd)) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

namespace detail {

int open_socket(int family, int type, int protocol) {
    return finish(::socket(family, type, protocol));
}

int accept_socket(int listener, sockaddr* address, socklen_t* length) {
    return finish(::accept(listener, address, length));
}

}  // namespace detail

Waker::Waker() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    if (!make_private_and_non_blocking(fds[0]) || !make_private_and_non_blocking(fds[1]))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

Waker::~Waker() = default;

void Waker::signal() {
    const char one = 1;
    // A full pipe is readable already: the byte is not needed.
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(write_.get()), &one, 1);
}

void Waker::drain() {
    char buf[256];
    while (::read(static_cast<int>(read_.get()), buf, sizeof buf) > 0) {
    }
}

}  // namespace quillet::net
