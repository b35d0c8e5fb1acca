// Which connections the service serves: only those of its own user, with one warning per refused
// owner.
#include <gtest/gtest.h>

#include <string>

#include "client/peer_guard.hpp"
#include "const/client_const.hpp"
#include "support/log_capture.hpp"

using namespace quillet;
using quillet::testing::LogCapture;

namespace {

// Admission is decided per connection, but warnings are per owner: the seven calls below must
// yield three warnings.
TEST(PeerGuard, ServesOnlyTheUsersOwnConnectionsAndWarnsOncePerStranger) {
    LogCapture logs;
    // The fake descriptor number picks the owner the lookup reports.
    PeerGuard guard([](net::SocketHandle fd) -> peer::PeerOwner {
        switch (static_cast<int>(fd)) {
            case 1:
                return {peer::Verdict::same_user, "uid 1000"};
            case 2:
                return {peer::Verdict::other_user, "uid 65534"};
            case 3:
                return {peer::Verdict::other_user, "uid 1001"};
            default:
                return {peer::Verdict::unknown, "no such socket"};
        }
    });
    struct Case {
        int fd;
        bool admitted;
    };
    // Descriptors 2 and 4 come twice to show that the repeat is refused without a second warning.
    // Descriptor 1 returns at the end to show that earlier refusals do not affect the user's own
    // connections.
    const Case cases[] = {{1, true},  {2, false}, {2, false}, {3, false},
                          {4, false}, {4, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fd);
        EXPECT_EQ(guard.admit(static_cast<net::SocketHandle>(c.fd)), c.admitted);
    }
    const std::string other = "Connection refused: it comes from another user of this machine ";
    // Each refused uid gets its own line, so a warning about 65534 must not silence the one about
    // 1001.
    EXPECT_EQ(logs.count("WARNING", CTX_ENGINE, other + "(uid 65534)"), 1);
    EXPECT_EQ(logs.count("WARNING", CTX_ENGINE, other + "(uid 1001)"), 1);
    // An owner that cannot be found is refused as well, with a different text that carries the
    // lookup's reason.
    EXPECT_EQ(logs.count("WARNING", CTX_ENGINE,
                         "Connection refused: its owner could not be found (no such socket)"),
              1);
}

// The number of warnings is capped, so a stream of new owners cannot fill the log.
TEST(PeerGuard, StopsWarningAfterManyDistinctStrangers) {
    LogCapture logs;
    PeerGuard guard([](net::SocketHandle fd) -> peer::PeerOwner {
        return {peer::Verdict::other_user, "uid " + std::to_string(static_cast<int>(fd))};
    });
    // Ten more than the cap, each with its own uid, so the once-per-owner rule alone would let all
    // of them through to the log.
    const int strangers = static_cast<int>(PeerGuard::MAX_WARNED) + 10;
    // Refusal must go on past the cap; only the warnings stop.
    for (int uid = 0; uid < strangers; ++uid)
        EXPECT_FALSE(guard.admit(static_cast<net::SocketHandle>(uid)));
    int warnings = 0;
    for (const auto& line : logs.lines())
        if (line.find("another user of this machine") != std::string::npos) ++warnings;
    // An exact match, so stopping too early fails just as stopping too late does.
    EXPECT_EQ(warnings, static_cast<int>(PeerGuard::MAX_WARNED));
}

}  // namespace
