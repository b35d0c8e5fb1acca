// Another local account cannot use the service: its connections are closed before the TLS
// handshake, whatever it asks for, and the service goes on serving its own user.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;

namespace {

constexpr int kPort = 9404;

// Runs `command` through the shell; its exit status (-1 when it did not exit).
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string as_nobody(const std::string& command) {
    return "setpriv --reuid 65534 --regid 65534 --clear-groups " + command;
}

}  // namespace

TEST(OtherUser, IsRefusedBeforeTheHandshakeAndCannotStopTheService) {
    if (::geteuid() != 0 || run("command -v setpriv >/dev/null && command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "needs root, setpriv and curl to act as another user";
    TempDir home, out;
    ChildProcess svc({quillet_binary()}, {{"HOME", home.str()}}, out.str());
    ASSERT_TRUE(port_open(kPort)) << svc.stderr_text();
    const std::string base = "https://127.0.0.1:" + std::to_string(kPort) + "/quillet";
    const std::string curl = "curl -sk -o /dev/null --max-time 20 ";

    // Both fail at the connection (no HTTP status at all): the peer closes it unread.
    EXPECT_NE(run(as_nobody(curl + "-X POST " + base + "/terminate")), 0);
    EXPECT_NE(run(as_nobody(curl + base + "/version")), 0);
    // The service's own user is served, and the service is still running.
    EXPECT_EQ(run(curl + "--fail " + base + "/version"), 0) << svc.stderr_text();
    EXPECT_FALSE(svc.wait(std::chrono::milliseconds(0)).has_value());

    const std::string log = read_file(home / "BrovalQuillet/logs/error.log");
    const std::string warning =
        "Connection refused: it comes from another user of this machine (uid 65534)";
    std::size_t seen = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
        ++seen;
    EXPECT_EQ(seen, 1u) << log;
}
