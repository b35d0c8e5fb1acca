// Fixture of the per-user periodic services: "CFS" users in a real SQLite database under a
// temporary HOME, each with a device id, an encrypted token over an in-memory credential store and
// a fake file server of its own over real TLS, and an error-reporting service installed for the
// test whose sample rate can be read back.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "db/db.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "support/log_capture.hpp"
#include "util/config.hpp"
#include "error_reporting/sentry_client.hpp"

namespace quillet::testing {

// The sample rate installed before every test, different from every rate a test expects.
inline constexpr double kInitialRate = 0.9;

struct UserServer {
    std::string user;
    std::string device;  // empty: the row has no device id
    std::string cfs_url;
    std::string domain;  // the domain label the scope and the warnings name
    std::unique_ptr<FakeFileServer> server;
};

class UserServersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        set_local_config_for_tests(LocalConfig{});
        keystore::set_credential_store_for_tests(std::make_shared<MemoryCredentialStore>());
        reset_users();
    }
    void TearDown() override {
        users.clear();
        api::clear_cfs_cache_for_tests();
        db::reset_for_tests();
        keystore::set_credential_store_for_tests(nullptr);
        set_sentry_for_tests(nullptr);
        set_local_config_for_tests(std::nullopt);
    }

    // Starts over: no users, no servers, a fresh database and a fresh reporting service at
    // kInitialRate whose reports go to `dsn` (by default a host that does not exist).
    void reset_users(const std::string& dsn = kUnusedDsn) {
        users.clear();
        api::clear_cfs_cache_for_tests();
        db_dir = std::make_unique<TempDir>();
        db::reset_for_tests((*db_dir / "broval_edit.db").string());
        db::create();
        SentryServiceOptions options;
        options.environment = SENTRY_ENV_PROD;
        options.dsn = dsn;
        options.draw = [] { return 0.0; };  // every event is kept while the rate is above 0
        set_sentry_for_tests(std::make_unique<SentryService>(std::move(options)));
        sentry().update_sample_rate(kInitialRate, "test");
    }

    // A user with a server of its own, reached as "https://localhost:<port>" so that its domain
    // label names it; the server accepts the user's token. Without `device` the row has no device
    // id; without `with_token` the keystore holds no token for it.
    UserServer& add_user(const std::string& user, std::optional<std::string> device = std::nullopt,
                         bool with_token = true) {
        UserServer u;
        u.user = user;
        u.device = device.value_or("dev-" + user + "-6f0c2a7e");
        const std::string token = "tok-" + user;
        u.server = std::make_unique<FakeFileServer>(FakeFileServerOptions{
            .cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")});
        u.server->add_token(token, user);
        u.server->start();
        u.domain = "localhost:" + std::to_string(u.server->port());
        u.cfs_url = "https://" + u.domain;
        db::add_cfs_user(user, u.cfs_url, u.device);
        if (with_token && !u.device.empty()) keystore::set_access_token(u.device, token);
        users.push_back(std::move(u));
        return users.back();
    }

    // Lines of error.log that contain `text`.
    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    int rate_updates() const {
        return static_cast<int>(lines_with("Updating sentry sample rate").size());
    }

    // Runs `tick` for one user without a token, whose request logs an error while it is made, and
    // checks that the report of that error carries the user, its domain label and device id, and
    // that a report after the tick carries none of them.
    void expect_reports_in_the_users_scope(const std::function<void()>& tick) {
        FakeFileServer reports(
            {.cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")});
        reports.start();
        reset_users(reports.sentry_dsn());
        log::add_sink([](const log::Record& r) { sentry().emit(r); });

        UserServer& dan = add_user("dan", std::nullopt, false);
        tick();
        log::error("after the tick", "TEST");
        sentry().transport().deliver(true);

        auto event_with = [&](const std::string& text) {
            for (const auto& e : reports.sentry_events())
                if (e.dump().find(text) != std::string::npos) return e;
            ADD_FAILURE() << "no event with " << text << " in "
                          << nlohmann::json(reports.sentry_events()).dump();
            return nlohmann::json::object();
        };
        const auto inside = event_with("access token for");
        EXPECT_EQ(inside["user"]["username"], "dan") << inside.dump();
        EXPECT_EQ(inside["tags"]["domain"], dan.domain);
        EXPECT_EQ(inside["tags"]["device_id"], dan.device);
        const auto outside = event_with("after the tick");
        EXPECT_FALSE(outside.contains("user") && outside["user"].contains("username"))
            << outside.dump();
        EXPECT_FALSE(outside.contains("tags") && outside["tags"].contains("device_id"))
            << outside.dump();
    }

    static constexpr const char* kUnusedDsn =
        "https://0123456789abcdef0123456789abcdef@sentry.broval.test/2";

    ScopedHome home;
    LogCapture logs;
    std::unique_ptr<TempDir> db_dir;
    std::deque<UserServer> users;  // references stay valid as users are added
};

}  // namespace quillet::testing
