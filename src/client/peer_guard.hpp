// Only the user who runs the service may talk to it: every accepted connection is looked up
// before its TLS handshake, and one from another local account, or one whose owner cannot be
// found, is closed unread.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "engine/peer_owner.hpp"

namespace quillet {

class PeerGuard {
  public:
    using Lookup = std::function<peer::PeerOwner(net::SocketHandle)>;
    // Distinct refused owners that are logged; later ones are refused silently, so that a flood
    // of strangers cannot fill the log.
    static constexpr std::size_t MAX_WARNED = 64;

    explicit PeerGuard(Lookup lookup = peer::owner_of) : lookup_(std::move(lookup)) {}

    // True to serve the connection. Logs one warning per refused owner.
    bool admit(net::SocketHandle fd);

  private:
    Lookup lookup_;
    std::mutex m_;
    std::set<std::string> warned_;
};

}  // namespace quillet
