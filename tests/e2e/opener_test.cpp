// An edit answers once the desktop has been asked to open the file, even where the opener runs the
// application in its place and does not end until the application does (desktops that xdg-open
// does not know); the opener is reaped when it ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "support/dev_record.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kServicePort = 9404;
constexpr const char* kPath = "/docs/plan.txt";
constexpr const char* kUser = "dave";
constexpr const char* kToken = "tok-dave-opener";

class OpenerEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef QUILLET_DEV_DOMAIN_KEY
        GTEST_SKIP() << "the build verifies with a provided key whose private half is not here";
#else
        // The service keeps its master key under its real service name: only in the private
        // keyring of scripts/test.sh.
        if (!std::getenv("QUILLET_KEYRING_HOME"))
            GTEST_SKIP() << "needs the private Secret Service of scripts/test.sh";
        try {
            origin_.start();
        } catch (const std::exception& e) {
            GTEST_SKIP() << "cannot serve on port 443 here: " << e.what();
        }
        serve_signed_record(origin_, "localhost", QUILLET_DEV_DOMAIN_KEY,
                            QUILLET_DOMAIN_KEY_REVISION);
        origin_.put_file(kPath, "the plan\n");
        origin_.add_token(kToken, kUser);

        // The stand-in opener tells what it was given and then never ends by itself.
        write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$1\" > '" +
                                          opened().string() + ".tmp'\nmv '" + opened().string() +
                                          ".tmp' '" + opened().string() + "'\nexec sleep 100000\n");
        ::chmod((bin_ / "xdg-open").c_str(), 0755);
        fs::create_directories(home_ / "BrovalQuillet");
        write_file(home_ / "BrovalQuillet/config.txt", "server = 127.0.0.1:9\n");
        const char* path = std::getenv("PATH");
        service_.emplace(std::vector<std::string>{quillet_binary()},
                         std::map<std::string, std::optional<std::string> >{
                             {"HOME", home_.str()},
                             {"SSL_CERT_FILE", test_pki("ca.pem")},
                             {"PATH", bin_.str() + ":" + (path ? path : "/usr/bin:/bin")}},
                         service_out_.str());
        ASSERT_TRUE(port_open(kServicePort)) << service_->stderr_text();
#endif
    }

    void TearDown() override {
        // The stand-in application is the test's to end, whatever happened.
        if (fs::exists(opened())) ::kill(opener_pid(), SIGKILL);
    }

    fs::path opened() const {
        return bin_ / "opened";
    }
    pid_t opener_pid() const {
        const std::string text = read_file(opened());
        return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
    }

    json post_edit() {
        httplib::SSLClient c("127.0.0.1", kServicePort);
        c.enable_server_certificate_verification(false);
        c.set_read_timeout(kChildPatience.count());
        const json body = {
            {"cfs_url", "https://localhost"}, {"fs_path", kPath}, {"user", kUser}, {"type", "CFS"}};
        auto r = c.Post("/quillet/edit", {{"Origin", "https://localhost"}}, body.dump(),
                        "application/json");
        EXPECT_TRUE(r) << httplib::to_string(r.error());
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        return json::parse(r->body, nullptr, false);
    }

    std::string error_log() const {
        return read_file(home_ / "BrovalQuillet/logs/error.log");
    }

    quillet::testing::FakeFileServer origin_{{.cert_file = test_pki("server-chain.pem"),
                                              .key_file = test_pki("server-key.pem"),
                                              .port = 443}};
    TempDir home_, bin_, service_out_;
    std::optional<ChildProcess> service_;
};

bool process_exists(pid_t pid) {
    return fs::exists("/proc/" + std::to_string(pid));
}

}  // namespace

TEST_F(OpenerEndToEnd, TheEditAnswersWhileTheOpenerRunsOnAndTheOpenerIsReapedWhenItEnds) {
    // The first edit asks for a token; the page delivers one for the device it was given.
    const json first = post_edit();
    ASSERT_EQ(first.value("status", ""), "failure") << first.dump();
    ASSERT_EQ(first["errors"][0]["code"], "OAUTH_TOKEN_NOT_FOUND") << first.dump();
    const std::string device = first["data"]["device_id"];
    {
        httplib::SSLClient c("127.0.0.1", kServicePort);
        c.enable_server_certificate_verification(false);
        c.set_read_timeout(kChildPatience.count());
        auto r = c.Get("/quillet/oauth?access_token=" + std::string(kToken) +
                       "&device_id=" + device + "&redirect_url=/");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status / 100, 3) << r->body << "\n" << error_log();
    }

    // The edit answers with its token though the opener never ends by itself.
    const json edit = post_edit();
    ASSERT_EQ(edit.value("status", ""), "success") << edit.dump() << "\n" << error_log();
    EXPECT_TRUE(edit.contains("token")) << edit.dump();
    ASSERT_TRUE(eventually([&] { return fs::exists(opened()); }));
    const std::string text = read_file(opened());
    const std::string copy = text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2);
    EXPECT_EQ(read_file(copy), "the plan\n");
    const pid_t pid = opener_pid();
    EXPECT_TRUE(process_exists(pid));

    // The service is still at work meanwhile, and once the application ends it is reaped: no
    // zombie is left. A quick end with a failure is logged and shown as a failed opening.
    EXPECT_EQ(service_->wait(0ms), std::nullopt);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, kChildPatience))
        << "the opener was not reaped";
    EXPECT_TRUE(eventually(
        [&] {
            return error_log().find("Error occurred while opening '" + copy +
                                    "' file: xdg-open was ended by signal 9") != std::string::npos;
        },
        kChildPatience))
        << error_log();
    EXPECT_TRUE(eventually(
        [&] {
            return error_log().find(
                       "'message': 'Failed to open file plan.txt from Broval.', "
                       "'title': 'Opening Failed'") != std::string::npos;
        },
        kChildPatience))
        << error_log();
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(kChildPatience), 0);
}
