// The service ends cleanly when a request asks it to stop while other clients keep polling over
// TLS: the stop runs on one of the server's own request threads, and the process must not tear
// down the TLS and crypto libraries while the server's threads are still using them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 9404;
const std::string kDevCa = std::string(QUILLET_BINARY_DIR) + "/dev-pki/ca.pem";

std::unique_ptr<httplib::SSLClient> tls_client(bool keep_alive) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", kPort);
    c->set_read_timeout(kChildPatience.count());
    c->set_keep_alive(keep_alive);
    if (fs::exists(kDevCa)) {
        c->set_ca_cert_path(kDevCa.c_str());
        c->enable_server_certificate_verification(true);
    } else {
        c->enable_server_certificate_verification(false);
    }
    return c;
}

}  // namespace

TEST(StopInFlight, TerminateWhileClientsPollOverTlsEndsWithStatusZeroEveryRound) {
    // Writes to connections that the service has closed fail instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    TempDir home;
    // The same home every round: the first start-up makes the certificate, the others reuse it.
    for (int round = 0; round < 30; ++round) {
        TempDir out;
        ChildProcess svc({quillet_binary()}, {{"HOME", home.str()}}, out.str());
        ASSERT_TRUE(port_open(kPort)) << "round " << round << ": " << svc.stderr_text();

        std::atomic<bool> polling{true};
        std::atomic<int> answered{0};
        std::vector<std::thread> pollers;
        // Half of the pollers keep their connection, the others make a new one (and a handshake)
        // for every request, so that the stop finds the server both handling requests and
        // completing handshakes.
        for (int i = 0; i < 8; ++i)
            pollers.emplace_back([&, keep_alive = i % 2 == 0] {
                auto c = tls_client(keep_alive);
                while (polling) {
                    auto r = c->Post("/quillet/status", R"({"tokens": []})", "application/json");
                    if (!r) {
                        // The service has gone, or is going: open a new connection and try again
                        // until the round ends.
                        c = tls_client(keep_alive);
                        continue;
                    }
                    ++answered;
                }
            });
        // Stop only once the pollers are in full swing.
        ASSERT_TRUE(eventually([&] { return answered.load() >= 20; })) << "round " << round;

        auto stopper = tls_client(false);
        auto r = stopper->Post("/quillet/terminate", "", "text/plain");
        const auto status = svc.wait(kChildPatience);
        polling = false;
        for (auto& t : pollers) t.join();
        ASSERT_TRUE(status) << "round " << round << ": still running";
        ASSERT_EQ(*status, 0) << "round " << round << ": " << svc.stderr_text();
        if (r) {
            EXPECT_EQ(r->status, 200) << "round " << round;
        }
    }
}
