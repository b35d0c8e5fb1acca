// The calls of the socket back end that differ between Linux and macOS.
#pragma once
#include <sys/socket.h>

namespace quillet::net::detail {

// A new socket, non-blocking and not inherited by child processes; -1 with errno on failure.
int open_socket(int family, int type, int protocol);
// Accepts from `listener`: the new socket non-blocking and not inherited; -1 with errno.
int accept_socket(int listener, sockaddr* address, socklen_t* length);

}  // namespace quillet::net::detail
