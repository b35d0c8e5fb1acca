// The service program stops promptly on SIGTERM whatever its clients do: connections that never
// send a byte, clients that trickle a header line now and then, and kept-alive connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;

namespace {

constexpr int kPort = 9404;

int connect_plain() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(Shutdown, SigtermEndsTheServiceWithinSecondsWhileClientsIdleAndTrickle) {
    TempDir home, out;
    // Plain HTTP keeps the clients simple; the TLS side is the same engine.
    std::filesystem::create_directories(home / "BrovalQuillet");
    write_file(home / "BrovalQuillet/config.txt", "[global]\nssl = false\n");
    ChildProcess svc({quillet_binary()}, {{"HOME", home.str()}}, out.str());
    ASSERT_TRUE(port_open(kPort)) << svc.stderr_text();

    std::vector<int> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(connect_plain());  // silent
    for (int i = 0; i < 8; ++i) {                                      // trickling
        const int fd = connect_plain();
        const std::string start = "GET /quillet/version HTTP/1.1\r\nX-Slow: 1\r\n";
        ASSERT_GT(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
        clients.push_back(fd);
    }
    const int kept = connect_plain();  // one answered request, then idle
    const std::string request = "GET /quillet/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buf[4096];
    ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
    clients.push_back(kept);

    const auto t0 = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    const auto status = svc.wait(std::chrono::seconds(20));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int fd : clients) ::close(fd);
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
    EXPECT_EQ(*status, 0) << svc.stderr_text();
    EXPECT_LT(took, 5.0);
}
