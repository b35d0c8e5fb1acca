// The local web API on a real server over plain HTTP, with a real file server over TLS, a real
// database, an in-memory credential store, a stand-in desktop opener first on PATH and a domain
// check that signs the test's own origins.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "api/api.hpp"
#include "client/api.hpp"
#include "client/entry.hpp"
#include "db/db.hpp"
#include "edit/repository.hpp"
#include "edit/services.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "notify/notify.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "support/log_capture.hpp"
#include "util/config.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "validator/validators.hpp"

namespace quillet::testing {

namespace fs = std::filesystem;


// SetUp() registers kToken at the file server for this user, and signed_in_user() stores the same
// token for the same name, so the two constants have to be used as a pair.
inline constexpr const char* kUser = "carol";
inline constexpr const char* kToken = "tok-carol-5e1a";
inline constexpr const char* kAllowedOrigin = "https://files.example";

// Signs the page origin "https://files.example" and every URL of the test's file server;
// remembers what each check was asked.
class SignedDomains : public validator::DomainSignatureCheck {
  public:
    bool validate(const std::optional<std::string>& origin, const std::string& value,
                  std::optional<bool> cau, bool fetch) override {
        std::lock_guard g(m);
        asked.push_back({origin.value_or("<none>"), value, cau, fetch});
        return value == kAllowedOrigin || value == server_url;
    }
    bool answers_now(const std::optional<std::string>&) const override { return true; }
    struct Ask {
        std::string origin, value;
        std::optional<bool> cau;
        bool fetch;
    };
    // What the checks were asked so far (the checks run on the server's threads).
    std::vector<Ask> asks() {
        std::lock_guard g(m);
        return asked;
    }
    void forget_asks() {
        std::lock_guard g(m);
        asked.clear();
    }
    std::mutex m;
    std::string server_url;

  private:
    std::vector<Ask> asked;
};

class ApiFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (opener_dir_.str() + ":" + old_path_).c_str(), 1);
        write_opener("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
        set_local_config_for_tests(LocalConfig{});
        keystore::set_credential_store_for_tests(std::make_shared<MemoryCredentialStore>());
        api::clear_cfs_cache_for_tests();
        db::reset_for_tests((home_.dir() / "broval_edit.db").string());
        db::create();
        notify::notify_queue().clear();
        server_.add_token(kToken, kUser);
        server_.put_file("/docs/plan.txt", "the plan\n");
        server_.start();
        signer_->server_url = server_.base_url();
        validator::set_domain_signature_check(signer_);
        services_ = std::make_unique<ProcessEditServices>();
        store_ = std::make_unique<QuilletFileStore>(services_->get());
        client_ = std::make_unique<Client>(bus_, *store_);
        client_->force_exit = [this] { forced_ = true; };
        web_.mount(client_->make_app());
        web_.set_error_page(
            [](int status, const std::string& message) { return get_error_page(status, message); });
        ServerConfig cfg;
        cfg.port = 0;
        web_.configure(cfg);
        web_.start();
    }
    void TearDown() override {
        web_.stop();
        server_.stop();
        validator::set_domain_signature_check(nullptr);
        api::clear_cfs_cache_for_tests();
        keystore::set_credential_store_for_tests(nullptr);
        db::reset_for_tests();
        notify::notify_queue().clear();
        set_local_config_for_tests(std::nullopt);
        set_open_command(std::nullopt);
        ::setenv("PATH", old_path_.c_str(), 1);
    }

    fs::path opened_log() const { return opener_dir_ / "opened.log"; }
    // Replaces an earlier script of the same name. The execute bits are required, since a search
    // of PATH passes over files that can't be run.
    void write_opener(const std::string& script) {
        write_file(opener_dir_ / "xdg-open", script);
        ::chmod((opener_dir_ / "xdg-open").c_str(), 0755);
    }
    fs::path temp_folder() const { return fs::path(get_temp_folder(false)); }
    std::vector<fs::path> edit_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // When the temporary folder doesn't exist, the error goes to `ec` and the iterator equals
        // the end, so the result is empty instead of an exception. The order of the entries is
        // unspecified.
        for (const auto& e : fs::directory_iterator(temp_folder(), ec)) out.push_back(e.path());
        return out;
    }
    // Whether the log has a line whose message is `message`.
    bool logged(const std::string& message) {
        // The line must end in a space and the message, with something before them: for "abc" and
        // the line "INFO abc", 8 - 3 - 1 = 4 is where " abc" starts. A longer message that merely
        // contains the text doesn't count.
        for (const auto& l : logs_.lines())
            if (l.size() > message.size() &&
                l.compare(l.size() - message.size() - 1, std::string::npos, " " + message) == 0)
                return true;
        return false;
    }
    // Titles of the queued pop-ups, oldest first (the queue is emptied).
    std::vector<std::string> popups() {
        std::vector<std::string> out;
        // Entries without data are taken off the queue too, but add no title.
        while (auto e = notify::notify_queue().get(0))
            if (e->data) out.push_back(e->data->at(notify::CMD_MESSAGE_TITLE));
        return out;
    }

    httplib::Result send(const std::string& method, const std::string& path,
                         const std::string& body = "", httplib::Headers headers = {},
                         const std::string& content_type = "application/json") {
        httplib::Client cli("127.0.0.1", web_.bound_port());
        cli.set_keep_alive(true);  // as browsers do
        cli.set_read_timeout(30, 0);
        if (method == "OPTIONS") return cli.Options(path, headers);
        if (method == "POST") return cli.Post(path, headers, body, content_type.c_str());
        return cli.Get(path, headers);
    }
    nlohmann::json edit_body(const std::string& fs_path = "/docs/plan.txt") const {
        return {{"cfs_url", server_.base_url()}, {"fs_path", fs_path}, {"user", kUser},
                {"type", "CFS"}};
    }
    nlohmann::json post_json(const std::string& path, const nlohmann::json& body, int* status = nullptr) {
        auto res = send("POST", path, body.dump());
        EXPECT_TRUE(res);
        if (!res) return {};
        if (status) *status = res->status;

        auto j = nlohmann::json::parse(res->body, nullptr, false);
        return j;
    }
    // A user of the test's file server with the token stored; returns the device id.
    std::string signed_in_user() {
        const std::string device = "dev-carol-0001";
        db::add_cfs_user(kUser, server_.base_url(), device);
        keystore::set_access_token(device, kToken);
        return device;
    }

    LogCapture logs_{20};
    ScopedHome home_;
    TempDir opener_dir_;
    std::string old_path_;
    FakeFileServer server_{{.cert_file = test_pki("server-chain.pem"),
                            .key_file = test_pki("server-key.pem")}};
    std::shared_ptr<SignedDomains> signer_ = std::make_shared<SignedDomains>();
    EngineBus bus_;
    std::unique_ptr<ProcessEditServices> services_;
    std::unique_ptr<QuilletFileStore> store_;
    std::unique_ptr<Client> client_;
    WebServer web_{bus_};
    std::atomic<bool> forced_ = false;  // set on the server's thread
};

}  // namespace quillet::testing
