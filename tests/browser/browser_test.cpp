// A real browser (headless Chromium) drives the fake file server's demo page against the service
// program over TLS: the page is on https://localhost (port 443 of the tests' own network), the
// service on its local host name, so every request is a real cross-origin one with preflights.
// The page reports what it sees to the fake server, which the tests read.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "const/provisioned.hpp"
#include "fake_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "support/dev_record.hpp"

using namespace quillet::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kServicePort = 9404;
constexpr const char* kPath = "/docs/plan.txt";
constexpr const char* kSaved = "plan, edited in the browser test\n";

// The full path of `program` on PATH, empty when there is none.
std::string find_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t b = 0;
    while (b <= dirs.size()) {
        auto e = dirs.find(':', b);
        if (e == std::string::npos) e = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(b, e - b)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        b = e + 1;
    }
    return "";
}

// Runs a short command to its end; its exit status (-1 when it did not end within 30 s).
int run(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env = {}) {
    ChildProcess p(argv, env);
    return p.wait(30s).value_or(-1);
}

// Waits up to `timeout` for `done`, checking every 100 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// True when a status report of the page holds a file in `status`.
bool status_seen(const std::vector<json>& reports, const std::string& status) {
    for (const auto& r : reports) {
        if (r.value("event", "") != "status") continue;
        const json answer = r.value("answer", json::object());
        for (const auto& f : answer.value("file_status", json::array()))
            if (f.value("status", "") == status) return true;
    }
    return false;
}

// The reports whose "event" is `event`.
std::vector<json> events(const std::vector<json>& reports, const std::string& event) {
    std::vector<json> out;
    for (const auto& r : reports)
        if (r.value("event", "") == event) out.push_back(r);
    return out;
}

class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef QUILLET_DEV_DOMAIN_KEY
        GTEST_SKIP() << "the build verifies with a provided key whose private half is not here";
#else
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the Secret Service session of scripts/test.sh";
        chromium_ = find_program("chromium");
        certutil_ = find_program("certutil");
        if (chromium_.empty() || certutil_.empty())
            GTEST_SKIP() << "needs chromium and certutil (scripts/install-deps.sh installs them)";

        // The page's origin serves its signed record on the standard port: this needs the tests'
        // own network (root).
        try {
            origin_.start();
        } catch (const std::exception& e) {
            GTEST_SKIP() << "cannot serve on port 443 here: " << e.what();
        }
        serve_signed_record(origin_, "localhost", QUILLET_DEV_DOMAIN_KEY,
                            QUILLET_DOMAIN_KEY_REVISION);
        origin_.put_file(kPath, "the original plan\n");

        // The stand-in application: opens the copy, holds it open, saves new content, holds it
        // a little longer and lets go. It saves and lets go when the test says so (a file that
        // appears), once the page has seen the state before; a test that ends first leaves it
        // to go on by itself after two minutes. It runs in the background, as the service waits
        // for xdg-open itself.
        const auto wait_for = [](const fs::path& marker) {
            return "  n=0; until [ -e '" + marker.string() +
                   "' ] || [ $n -ge 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
        };
        write_file(bin_ / "xdg-open",
                   "#!/bin/sh\n"
                   "(\n"
                   "  exec 3<>\"$1\"\n" +
                       wait_for(save_now()) + "  printf '" +
                       std::string(kSaved).substr(0, std::string(kSaved).size() - 1) +
                       "\\n' > \"$1\"\n" + wait_for(let_go()) +
                       "  exec 3>&-\n"
                       ") </dev/null >/dev/null 2>&1 &\n");
        ::chmod((bin_ / "xdg-open").c_str(), 0755);

        // The service: HTTPS with its development certificate, trusting the test CA of the page's
        // server; no update server.
        fs::create_directories(home_ / "BrovalQuillet");
        write_file(home_ / "BrovalQuillet/config.txt", "[global]\nserver = 127.0.0.1:9\n");
        const char* path = std::getenv("PATH");
        service_.emplace(std::vector<std::string>{quillet_binary()},
                         std::map<std::string, std::optional<std::string>>{
                             {"HOME", home_.str()},
                             {"SSL_CERT_FILE", test_pki("ca.pem")},
                             {"PATH", bin_.str() + ":" + (path ? path : "/usr/bin:/bin")}},
                         service_out_.str());
        ASSERT_TRUE(port_open(kServicePort)) << service_->stderr_text();

        // The browser trusts both CAs through the NSS database of its own HOME.
        const std::string db = "sql:" + (browser_home_ / ".pki/nssdb").string();
        fs::create_directories(browser_home_ / ".pki/nssdb");
        ASSERT_EQ(run({certutil_, "-d", db, "-N", "--empty-password"}), 0);
        ASSERT_EQ(run({certutil_, "-d", db, "-A", "-t", "C,,", "-n", "test-ca", "-i",
                       test_pki("ca.pem")}),
                  0);
        ASSERT_EQ(run({certutil_, "-d", db, "-A", "-t", "C,,", "-n", "service-ca", "-i",
                       std::string(QUILLET_BINARY_DIR) + "/dev-pki/ca.pem"}),
                  0);
#endif
    }

    void TearDown() override {
        if (browser_) {
            browser_->signal(SIGTERM);
            browser_->wait(10s);
        }
    }

    void open_browser(const std::string& url) {
        browser_.emplace(
            std::vector<std::string>{chromium_, "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--disable-extensions",
                                     "--user-data-dir=" + (browser_home_ / "profile").string(),
                                     std::string("--host-resolver-rules=MAP ") +
                                         quillet::provisioned::LOCAL_HOSTNAME + " 127.0.0.1",
                                     url},
            std::map<std::string, std::optional<std::string>>{{"HOME", browser_home_.str()}},
            browser_out_.str());
    }

    std::string error_log() const {
        return read_file(home_ / "BrovalQuillet/logs/error.log");
    }
    std::string access_log() const {
        return read_file(home_ / "BrovalQuillet/logs/access.log");
    }
    fs::path temp_folder() const {
        return home_ / "BrovalQuillet/temp";
    }
    // Files that tell the stand-in application to save, and to let go of the file.
    fs::path save_now() const { return bin_ / "save-now"; }
    fs::path let_go() const { return bin_ / "let-go"; }
    bool temp_folder_empty() const {
        std::error_code ec;
        return fs::is_empty(temp_folder(), ec) || !fs::exists(temp_folder());
    }

    FakeFileServer origin_{{.cert_file = test_pki("server-chain.pem"),
                            .key_file = test_pki("server-key.pem"),
                            .port = 443}};
    TempDir home_, bin_, service_out_, browser_home_, browser_out_;
    std::string chromium_, certutil_;
    std::optional<ChildProcess> service_;
    std::optional<ChildProcess> browser_;
};

TEST_F(BrowserTest, AnEditGoesThroughTheSignInAndThePageFollowsItToTheEnd) {
    open_browser(std::string("https://localhost/?auto=") + kPath + "&user=carol");

    // While it runs: the file is locked on the server as carol while the application holds it.
    // The application saves once the page has seen the file locked, and lets go once the page
    // has seen the saved content uploaded, so that the page sees each step however slowly the
    // machine runs.
    bool locked_while_open = false;
    const bool done = eventually(
        [&] {
            if (auto l = origin_.lock_of(kPath); l && l->owner == "carol") locked_while_open = true;
            const auto reports = origin_.demo_reports();
            if (status_seen(reports, "locked")) write_file(save_now(), "");
            if (status_seen(reports, "locked+uploaded")) write_file(let_go(), "");
            return !events(reports, "done").empty();
        },
        150s);
    const auto reports = origin_.demo_reports();
    ASSERT_TRUE(done) << json(reports).dump(1) << "\n" << error_log();

    // The first edit needs a token: the page signs in, the service takes it and sends the
    // browser back, and the page edits again with success.
    const auto answers = events(reports, "edit-answer");
    ASSERT_EQ(answers.size(), 2u) << json(reports).dump(1);
    EXPECT_EQ(answers[0]["answer"]["errors"][0]["code"], "OAUTH_TOKEN_NOT_FOUND");
    EXPECT_EQ(events(reports, "signin").size(), 1u);
    EXPECT_EQ(origin_.requests_to("/signin").size(), 1u);
    const auto edits = events(reports, "edit");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[1]["resumed"], true);
    ASSERT_EQ(answers[1]["answer"]["status"], "success") << answers[1].dump();
    const auto token = answers[1]["answer"]["token"];
    EXPECT_TRUE(locked_while_open);

    // What the page saw: each step of the edit, and every change flagged once (reading the flag
    // clears it, so a poll that follows one with the same status and no new change sees false).
    std::vector<std::string> steps;
    int modified = 0;
    std::string previous_status;
    bool previous_modified = false;
    for (const auto& s : events(reports, "status")) {
        for (const auto& f : s["answer"]["file_status"]) {
            ASSERT_EQ(f["token"], token);
            const auto status = f["status"].get<std::string>();
            const bool m = f["modified"].get<bool>();
            if (steps.empty() || steps.back() != status) steps.push_back(status);
            EXPECT_FALSE(m && previous_modified && status == previous_status)
                << "a change was flagged twice: " << json(reports).dump(1);
            modified += m ? 1 : 0;
            previous_status = status;
            previous_modified = m;
        }
    }
    const std::vector<std::string> expected = {"locked", "locked+uploaded", "unlocked+uploaded"};
    auto it = steps.begin();
    for (const auto& e : expected) {
        it = std::find(it, steps.end(), e);
        ASSERT_NE(it, steps.end()) << e << " not seen in order: " << json(steps).dump();
    }
    EXPECT_GE(modified, 1);

    // The saved content is on the server, the lock is gone, and once the page has seen the last
    // change the edit folder is removed.
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kSaved);
    EXPECT_FALSE(origin_.lock_of(kPath));
    EXPECT_TRUE(eventually([&] { return temp_folder_empty(); }, 60s)) << error_log();
    EXPECT_TRUE(events(reports, "error").empty()) << json(reports).dump(1);
}

TEST_F(BrowserTest, APageOfAnOriginWithoutASignedRecordCanNeitherReadNorStopTheService) {
    // 127.0.0.1 serves the same record, which names only localhost.
    open_browser("https://127.0.0.1/__demo/probe");
    ASSERT_TRUE(eventually(
        [&] { return !events(origin_.demo_reports(), "probe-terminate-sent").empty(); }, 60s))
        << json(origin_.demo_reports()).dump(1) << "\n"
        << error_log();
    const auto read = events(origin_.demo_reports(), "probe-read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0]["read"].is_null()) << read[0].dump();
    EXPECT_FALSE(read[0]["error"].get<std::string>().empty());

    // Both form posts reached the service and were refused; it still runs and answers. The page
    // has their answers, but a line of the access log may be written just after its answer.
    const auto terminate_lines = [&] {
        std::size_t n = 0;
        const auto log = access_log();
        for (auto p = log.find("\"POST /quillet/terminate"); p != std::string::npos;
             p = log.find("\"POST /quillet/terminate", p + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return terminate_lines() >= 2; }, 60s)) << access_log();
    const auto log = access_log();
    std::size_t refused = 0;
    for (auto p = log.find("\"POST /quillet/terminate"); p != std::string::npos;
         p = log.find("\"POST /quillet/terminate", p + 1)) {
        const auto line_end = log.find('\n', p);
        EXPECT_NE(log.substr(p, line_end - p).find("\" 403 "), std::string::npos)
            << log.substr(p, line_end - p);
        ++refused;
    }
    EXPECT_EQ(refused, 2u) << log;
    EXPECT_FALSE(service_->wait(0ms).has_value());
    httplib::SSLClient c("127.0.0.1", kServicePort);
    c.set_ca_cert_path((std::string(QUILLET_BINARY_DIR) + "/dev-pki/ca.pem").c_str());
    auto r = c.Get("/quillet/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(error_log().find("Origin validation failed."), std::string::npos);
}

}  // namespace
