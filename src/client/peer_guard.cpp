#include "client/peer_guard.hpp"

#include "const/client_const.hpp"
#include "log/log.hpp"

namespace quillet {

bool PeerGuard::admit(net::SocketHandle fd) {
    const peer::PeerOwner owner = lookup_(fd);
    if (owner.verdict == peer::Verdict::same_user) return true;
    const bool other = owner.verdict == peer::Verdict::other_user;
    // An unknown owner is refused too: the lookup fails only for a peer that is already gone or
    // a system that cannot tell, and serving a stranger is worse than one failed request.
    const std::string key = (other ? "user " : "unknown ") + owner.who;
    {
        std::lock_guard g(m_);
        if (warned_.size() >= MAX_WARNED || !warned_.insert(key).second) return false;
    }
    if (other)
        log::warn("Connection refused: it comes from another user of this machine ({})", CTX_ENGINE,
                  owner.who);
    else
        log::warn("Connection refused: its owner could not be found ({})", CTX_ENGINE, owner.who);
    return false;
}

}  // namespace quillet
