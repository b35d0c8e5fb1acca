// The service program reports an error logged inside a user's scope to the error-reporting
// endpoint of its "qa" environment, here the fake file server, and delivers it when it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "fake_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDevice = "0b7c5e4e-2f43-4a8e-9d62-6a1f0f7d2c11";

TEST(Reporting, AnErrorInAUsersScopeReachesTheQaEndpointWithItsScopeAndProcessData) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the Secret Service session of scripts/test.sh";
    FakeFileServer server({.cert_file = test_pki("server-chain.pem"),
                           .key_file = test_pki("server-key.pem"),
                           .port = QUILLET_E2E_SENTRY_PORT});
    server.start();

    // A known user of this file server whose device has no token yet: reading the token for the
    // device-tracking post fails with an error line, inside that user's scope.
    TempDir home, out;
    const fs::path folder = home / "BrovalQuillet";
    fs::create_directories(folder);
    write_file(folder / "config.txt", "[global]\nssl = false\n");
    quillet::db::reset_for_tests((folder / "broval_edit.db").string());
    quillet::db::create();
    ASSERT_TRUE(quillet::db::add_cfs_user("alice", server.base_url(), kDevice));
    quillet::db::reset_for_tests();

    ChildProcess svc({QUILLET_E2E_REPORTING_BINARY},
                     {{"HOME", home.str()},
                      {"KIVO_SENTRY_ENV", "qa"},
                      {"SSL_CERT_FILE", test_pki("ca.pem")}},
                     out.str());
    ASSERT_TRUE(port_open(9404)) << svc.stderr_text();
    // The server-settings task asks 1 s after the start, the device tracking 5 s after it.
    ASSERT_TRUE(eventually(
        [&] {
            return read_file(folder / "logs/error.log").find("access token for") !=
                   std::string::npos;
        },
        kChildPatience))
        << read_file(folder / "logs/error.log");
    EXPECT_TRUE(server.sentry_events().empty()) << "delivered before the next 60-second tick";

    svc.signal(SIGTERM);
    ASSERT_EQ(svc.wait(kChildPatience), 0) << svc.stderr_text();

    const std::string log = read_file(folder / "logs/error.log");
    EXPECT_NE(log.find("Updating sentry sample rate to 1.0 (init)"), std::string::npos) << log;
    const auto events = server.sentry_events();
    ASSERT_FALSE(events.empty()) << log;
    const nlohmann::json* scoped = nullptr;
    for (const auto& e : events)
        if (e.value("user", nlohmann::json::object()).value("username", "") == "alice") scoped = &e;
    ASSERT_NE(scoped, nullptr) << nlohmann::json(events).dump(2);
    const auto& e = *scoped;
    EXPECT_EQ(e["environment"], "qa");
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["user"]["username"], "alice");
    EXPECT_EQ(e["tags"]["domain"], "127");  // first label of the server's host 127.0.0.1
    EXPECT_EQ(e["tags"]["device_id"], kDevice);
    EXPECT_EQ(e["tags"]["build_ver"], "2.4.9.67");
    EXPECT_EQ(e["release"], "2.4.9");
    EXPECT_EQ(e["contexts"]["platform"]["name"], "Linux");
    EXPECT_FALSE(e["contexts"]["platform"]["version"].get<std::string>().empty());
    EXPECT_EQ(e["extra"]["process_name"], "quillet-e2e-reporting");
    const std::string thread = e["extra"]["thread_name"];
    EXPECT_TRUE(thread == "SERVER_SETTINGS" || thread == "TRACKING") << thread;
    EXPECT_EQ(e["logger"], "API.CFS");
    // Every post reached the endpoint with the right key and project.
    for (const auto& r : server.requests()) {
        if (r.path.rfind("/api/2/", 0) == 0) {
            EXPECT_EQ(r.status, 200) << r.path;
        }
    }
}

}  // namespace
