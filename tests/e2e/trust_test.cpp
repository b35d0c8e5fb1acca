// The service program trusts a page only when its origin's signed domain record verifies: it
// downloads the record from the origin's own host, keeps it across restarts, and refuses pages of
// origins that the record does not name.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "fake_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "support/dev_record.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 9404;
constexpr const char* kSignaturePath = "/rest/public/1.0/workgroup/signature";

httplib::Result get_version(const std::string& origin) {
    httplib::Client c("127.0.0.1", kPort);
    c.set_read_timeout(kChildPatience.count());
    return c.Get("/quillet/version", {{"Origin", origin}});
}

TEST(Trust, OnlyPagesOfOriginsNamedByAVerifiedRecordAreGrantedAccess) {
#ifndef QUILLET_DEV_DOMAIN_KEY
    GTEST_SKIP() << "the build verifies with a provided key whose private half is not here";
#else
    // The origin's own host serves its record on the standard port: this needs the tests' own
    // network (root).
    FakeFileServer origin_host({.cert_file = test_pki("server-chain.pem"),
                                .key_file = test_pki("server-key.pem"),
                                .port = 443});
    try {
        origin_host.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "cannot serve on port 443 here: " << e.what();
    }
    serve_signed_record(origin_host, "localhost", QUILLET_DEV_DOMAIN_KEY,
                        QUILLET_DOMAIN_KEY_REVISION);

    TempDir home, out;
    fs::create_directories(home / "BrovalQuillet");
    // Plain HTTP for the local API; the update server (fallback of the records) is unreachable.
    write_file(home / "BrovalQuillet/config.txt", "[global]\nssl = false\nserver = 127.0.0.1:9\n");
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.str()}, {"SSL_CERT_FILE", test_pki("ca.pem")}};
    const auto error_log = [&] { return read_file(home / "BrovalQuillet/logs/error.log"); };
    const auto downloads = [&] { return origin_host.requests_to(kSignaturePath).size(); };
    {
        ChildProcess svc({quillet_binary()}, env, out.str());
        ASSERT_TRUE(port_open(kPort)) << svc.stderr_text();

        // The first request downloads the record from the origin's host; the next ones use it.
        for (int i = 0; i < 3; ++i) {
            auto r = get_version("https://localhost");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://localhost")
                << error_log();
        }
        ASSERT_EQ(downloads(), 1u);
        EXPECT_EQ(origin_host.requests_to(kSignaturePath)[0].query,
                  "revision=" + std::to_string(QUILLET_DOMAIN_KEY_REVISION));

        // 127.0.0.1 serves the same record, which does not name it: no access, and a page of it
        // can neither read the answers nor stop the service.
        auto other = get_version("https://127.0.0.1");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->get_header_value("Access-Control-Allow-Origin"), "");
        EXPECT_NE(error_log().find("Rejecting domain that is not included in the signature "
                                   "subject: '127.0.0.1'"),
                  std::string::npos);
        httplib::Client c("127.0.0.1", kPort);
        c.set_read_timeout(kChildPatience.count());
        auto stop = c.Post("/quillet/terminate", {{"Origin", "https://127.0.0.1"}}, "",
                           "application/x-www-form-urlencoded");
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->status, 403);
        EXPECT_TRUE(get_version("https://localhost"));  // still serving

        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(kChildPatience), 0);
    }

    // Started again, the stored record still verifies: no new download.
    const auto before = downloads();
    ChildProcess svc({quillet_binary()}, env, out.str());
    ASSERT_TRUE(port_open(kPort)) << svc.stderr_text();
    auto r = get_version("https://localhost");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://localhost");
    EXPECT_EQ(downloads(), before);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(kChildPatience), 0);
#endif
}

}  // namespace
