// Who is at the other end of an accepted loopback TCP connection: the user owning the peer's
// socket, compared with the user running this process. The local API serves only the user who
// runs the service; a connection from another local account is told apart before any byte of it
// is read. One back end per system: socket diagnostics of the kernel (Linux), the TCP table and
// the owning process's token (Windows), the process table (macOS).
#pragma once
#include <string>

#include "engine/net.hpp"

namespace quillet::peer {

enum class Verdict { same_user, other_user, unknown };

struct PeerOwner {
    Verdict verdict = Verdict::unknown;
    // For the log: "uid 65534" (Linux/macOS) or the account's SID text (Windows); when unknown,
    // why the lookup failed.
    std::string who;
};

// Who owns the other end of the accepted TCP connection `fd` (both ends on this machine), compared
// with the user running this process. Never throws.
PeerOwner owner_of(net::SocketHandle fd);

}  // namespace quillet::peer
