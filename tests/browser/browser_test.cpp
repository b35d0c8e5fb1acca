// A real browser (headless Chromium) drives the fake file server's demo page against the service
// program over TLS: the page is on https://localhost (port 443 of the tests' own network), the
// service on its local host name, so every request is a real cross-origin one with preflights.
// The page reports what it sees to the fake server, which the tests read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "const/provisioned.hpp"
#include "fake_server.hpp"
#include "support/dev_record.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

using namespace quillet::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kServicePort = 9404;
constexpr const char* kPath = "/docs/plan.txt";
constexpr const char* kOriginal = "the original plan\n";
constexpr const char* kSaved = "plan, edited in the browser test\n";
constexpr const char* kPageUrl = "https://localhost/?auto=/docs/plan.txt&user=carol";
// The longest a scenario waits for what the page should see next. The slowest step is coming back
// online: the service probes an unreachable server only every 30 s.
constexpr auto kPatience = 150s;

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

// The reports whose "event" is `event`, from the `from`-th report on.
std::vector<json> events(const std::vector<json>& reports, const std::string& event,
                         std::size_t from = 0) {
    std::vector<json> out;
    for (std::size_t i = from; i < reports.size(); ++i)
        if (reports[i].value("event", "") == event) out.push_back(reports[i]);
    return out;
}

// The file entries of the page's status reports, from the `from`-th report on.
std::vector<json> file_statuses(const std::vector<json>& reports, std::size_t from = 0) {
    std::vector<json> out;
    for (const auto& r : events(reports, "status", from)) {
        const json answer = r.value("answer", json::object());
        for (const auto& f : answer.value("file_status", json::array())) out.push_back(f);
    }
    return out;
}

// True when a status report holds a file in `status`.
bool status_seen(const std::vector<json>& reports, const std::string& status) {
    for (const auto& f : file_statuses(reports))
        if (f.value("status", "") == status) return true;
    return false;
}

// The first problem with `code` in the status reports from the `from`-th on; null when none.
json problem_seen(const std::vector<json>& reports, const std::string& code, std::size_t from = 0) {
    for (const auto& f : file_statuses(reports, from))
        if (f.contains("problem") && f["problem"].value("code", "") == code) return f["problem"];
    return nullptr;
}

// True when the page showed `text` for `path` ("" for the page's own message), from the `from`-th
// report on.
bool shown(const std::vector<json>& reports, const std::string& text,
           const std::string& path = kPath, std::size_t from = 0) {
    for (const auto& r : events(reports, "shown", from))
        if (r.value("fs_path", "") == path && r.value("text", "") == text) return true;
    return false;
}

// Chromium's DevTools protocol over the pipes that --remote-debugging-pipe hands it (it reads
// commands from its descriptor 3 and writes answers and events to 4, each message a JSON text
// ended by a NUL byte): the test reloads and navigates the page's tab as a user would.
class DevTools {
  public:
    explicit DevTools(const fs::path& dir) : in_(dir / "devtools-in"), out_(dir / "devtools-out") {
        if (::mkfifo(in_.c_str(), 0600) != 0 || ::mkfifo(out_.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the DevTools pipes");
    }
    // Shell redirections that give the browser the pipes as its descriptors 3 and 4.
    std::string redirections() const {
        return "3<'" + in_.string() + "' 4>'" + out_.string() + "'";
    }
    // Opens our ends once the browser's shell has opened its own; false when it did not in time.
    bool connect(std::chrono::milliseconds timeout) {
        from_ = quillet::UniqueFd(::open(out_.c_str(), O_RDONLY | O_NONBLOCK));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!to_) {
            // Fails with ENXIO until the shell waits in its open for reading.
            to_ = quillet::UniqueFd(::open(in_.c_str(), O_WRONLY | O_NONBLOCK));
            if (!to_ && (errno != ENXIO || std::chrono::steady_clock::now() >= deadline))
                return false;
            if (!to_) std::this_thread::sleep_for(20ms);
        }
        return from_ && ::fcntl(to_.get(), F_SETFL, 0) == 0;
    }
    // Sends a command and waits for its answer: the answer's "result"; a discarded value when
    // the browser answered with an error or not within 30 s.
    json call(const std::string& method, const json& params = json::object(),
              const std::string& session = "") {
        const int id = ++last_id_;
        json command = {{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) command["sessionId"] = session;
        std::string text = command.dump();
        text.push_back('\0');
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::write(to_.get(), text.data() + sent, text.size() - sent);
            if (n <= 0) return json(json::value_t::discarded);
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto end = buffer_.find('\0'); end != std::string::npos;
                 end = buffer_.find('\0')) {
                const json message = json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (message.is_object() && message.value("id", 0) == id)
                    return message.contains("result") ? message["result"]
                                                      : json(json::value_t::discarded);
            }
            pollfd p{from_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(from_.get(), chunk, sizeof(chunk));
            if (n > 0)
                buffer_.append(chunk, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(20ms);  // no writer yet, or it has gone
        }
        return json(json::value_t::discarded);
    }
    // The session of the page's tab, for the commands that act on a page.
    std::string page_session() {
        const json targets = call("Target.getTargets");
        if (targets.is_discarded()) return "";
        for (const auto& t : targets.value("targetInfos", json::array())) {
            if (t.value("type", "") != "page") continue;
            const json attached = call("Target.attachToTarget",
                                       {{"targetId", t.value("targetId", "")}, {"flatten", true}});
            return attached.is_discarded() ? "" : attached.value("sessionId", "");
        }
        return "";
    }

  private:
    fs::path in_, out_;
    quillet::UniqueFd to_, from_;
    std::string buffer_;
    int last_id_ = 0;
};

struct BrowserOptions {
    bool trust_service = true;  // the browser trusts the service's certificate
    bool devtools = false;      // the test drives the tab through DevTools()
};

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
        origin_.put_file(kPath, kOriginal);

        // The stand-in application: opens the copy, holds it open, saves new content, holds it
        // a little longer and lets go. It saves and lets go when the test says so (a file that
        // appears), once the page has seen the state before; a test that ends first leaves it
        // to go on by itself after two minutes. It runs in the background, as a desktop's opener
        // hands the file to an application and ends.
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
        write_file(home_ / "BrovalQuillet/config.txt",
                   "[global]\nserver = 127.0.0.1:9\n" + service_settings());
        const char* path = std::getenv("PATH");
        service_.emplace(std::vector<std::string>{quillet_binary()},
                         std::map<std::string, std::optional<std::string>>{
                             {"HOME", home_.str()},
                             {"SSL_CERT_FILE", test_pki("ca.pem")},
                             {"PATH", bin_.str() + ":" + (path ? path : "/usr/bin:/bin")}},
                         service_out_.str());
        ASSERT_TRUE(port_open(kServicePort)) << service_->stderr_text();

        // The browser trusts both CAs through the NSS database of its own HOME; the second HOME
        // is a browser that does not trust the service's certificate.
        make_browser_home(browser_home_.path(), true);
        make_browser_home(distrustful_home_.path(), false);
#endif
    }

    void TearDown() override {
        close_browser();
    }

    // More lines for the [global] section of the service's config.txt.
    virtual std::string service_settings() const {
        return "";
    }

    void make_browser_home(const fs::path& home, bool trust_service) {
        const std::string db = "sql:" + (home / ".pki/nssdb").string();
        fs::create_directories(home / ".pki/nssdb");
        ASSERT_EQ(run({certutil_, "-d", db, "-N", "--empty-password"}), 0);
        ASSERT_EQ(run({certutil_, "-d", db, "-A", "-t", "C,,", "-n", "test-ca", "-i",
                       test_pki("ca.pem")}),
                  0);
        if (trust_service) {
            ASSERT_EQ(run({certutil_, "-d", db, "-A", "-t", "C,,", "-n", "service-ca", "-i",
                           std::string(QUILLET_BINARY_DIR) + "/dev-pki/ca.pem"}),
                      0);
        }
    }

    void open_browser(const std::string& url, BrowserOptions options = {}) {
        const fs::path home =
            options.trust_service ? browser_home_.path() : distrustful_home_.path();
        std::vector<std::string> argv = {chromium_,
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-extensions",
                                         "--user-data-dir=" + (home / "profile").string(),
                                         std::string("--host-resolver-rules=MAP ") +
                                             quillet::provisioned::LOCAL_HOSTNAME + " 127.0.0.1"};
        if (options.devtools) {
            devtools_.emplace(devtools_dir_.path());
            argv.push_back("--remote-debugging-pipe");
            argv.push_back(url);
            argv.insert(argv.begin(),
                        {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + devtools_->redirections()});
        } else {
            argv.push_back(url);
        }
        browser_.emplace(argv,
                         std::map<std::string, std::optional<std::string>>{{"HOME", home.string()}},
                         browser_out_.str());
        if (options.devtools) {
            ASSERT_TRUE(devtools_->connect(60s)) << browser_->stderr_text();
        }
    }

    void close_browser() {
        if (!browser_) return;
        browser_->signal(SIGTERM);
        browser_->wait(10s);
        browser_.reset();
        devtools_.reset();
        std::error_code ec;
        fs::remove(devtools_dir_ / "devtools-in", ec);
        fs::remove(devtools_dir_ / "devtools-out", ec);
    }

    std::vector<json> reports() const {
        return origin_.demo_reports();
    }
    std::string reports_text() const {
        return json(reports()).dump(1);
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
    fs::path save_now() const {
        return bin_ / "save-now";
    }
    fs::path let_go() const {
        return bin_ / "let-go";
    }
    bool temp_folder_empty() const {
        std::error_code ec;
        return fs::is_empty(temp_folder(), ec) || !fs::exists(temp_folder());
    }
    // The edited copy in its edit folder; empty when there is none.
    fs::path local_copy() const {
        std::error_code ec;
        for (const auto& dir : fs::directory_iterator(temp_folder(), ec))
            if (fs::exists(dir.path() / "plan.txt")) return dir.path() / "plan.txt";
        return {};
    }
    // The file's content path on the server as the service downloaded it ("/api/v1/fs-content/
    // docs/plan.txt"), where uploads go too; empty before the download.
    std::string content_path() const {
        for (const auto& r : origin_.requests())
            if (r.method == "GET" && r.path.ends_with(std::string("/v1/fs-content") + kPath))
                return r.path;
        return "";
    }
    // The access token the service downloaded with.
    std::string service_token() const {
        for (const auto& r : origin_.requests()) {
            if (r.method != "GET" || !r.path.ends_with(std::string("/v1/fs-content") + kPath))
                continue;
            const std::string h = r.header("Authorization");  // OAUTH oauth_token=T,oauth_...
            const auto b = h.find("oauth_token=");
            if (b == std::string::npos) return "";
            return h.substr(b + 12, h.find(',', b) - b - 12);
        }
        return "";
    }
    // Lets the application save (if it has not) and let go, and waits for the page to see the
    // edit finished and the service to remove its copy.
    void finish_edit() {
        write_file(save_now(), "");
        write_file(let_go(), "");
        EXPECT_TRUE(eventually([&] { return !events(reports(), "done").empty(); }, kPatience))
            << reports_text() << "\n"
            << error_log();
        EXPECT_TRUE(eventually([&] { return temp_folder_empty(); }, 60s)) << error_log();
    }

    FakeFileServer origin_{{.cert_file = test_pki("server-chain.pem"),
                            .key_file = test_pki("server-key.pem"),
                            .port = 443}};
    TempDir home_, bin_, service_out_, browser_home_, distrustful_home_, browser_out_,
        devtools_dir_;
    std::string chromium_, certutil_;
    std::optional<ChildProcess> service_;
    std::optional<ChildProcess> browser_;
    std::optional<DevTools> devtools_;
};

// Failed uploads are tried again after one second at most, so that the nine tries that give a
// file up take seconds.
class BrowserQuickRetryTest : public BrowserTest {
  protected:
    std::string service_settings() const override { return "retry_connection_interval = 1\n"; }
};

TEST_F(BrowserTest, AnEditGoesThroughTheSignInAndThePageFollowsItToTheEnd) {
    open_browser(kPageUrl);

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
        kPatience);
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
    for (const auto& f : file_statuses(reports)) {
        ASSERT_EQ(f["token"], token);
        EXPECT_FALSE(f.contains("problem")) << f.dump();
        const auto status = f["status"].get<std::string>();
        const bool m = f["modified"].get<bool>();
        if (steps.empty() || steps.back() != status) steps.push_back(status);
        EXPECT_FALSE(m && previous_modified && status == previous_status)
            << "a change was flagged twice: " << json(reports).dump(1);
        modified += m ? 1 : 0;
        previous_status = status;
        previous_modified = m;
    }
    const std::vector<std::string> expected = {"locked", "locked+uploaded", "unlocked+uploaded"};
    auto it = steps.begin();
    for (const auto& e : expected) {
        it = std::find(it, steps.end(), e);
        ASSERT_NE(it, steps.end()) << e << " not seen in order: " << json(steps).dump();
    }
    EXPECT_GE(modified, 1);

    // What the user read, in this order.
    std::vector<std::string> words;
    for (const auto& r : events(reports, "shown"))
        if (r.value("fs_path", "") == kPath) words.push_back(r.value("text", ""));
    auto w = words.begin();
    for (const char* e :
         {"Opening in your application", "Signing in", "Opening in your application",
          "Locked for you", "Saved to the server", "Done"}) {
        w = std::find(w, words.end(), e);
        ASSERT_NE(w, words.end()) << e << " not shown in order: " << json(words).dump();
    }

    // The saved content is on the server, the lock is gone, and once the page has seen the last
    // change the edit folder is removed.
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kSaved);
    EXPECT_FALSE(origin_.lock_of(kPath));
    EXPECT_TRUE(eventually([&] { return temp_folder_empty(); }, 60s)) << error_log();
    EXPECT_TRUE(events(reports, "error").empty()) << json(reports).dump(1);
}

TEST_F(BrowserTest, AColleaguesLockKeepsTheChangesOnThisComputerUntilItIsGone) {
    // bob is editing the file when carol opens it.
    origin_.lock_file(kPath, "bob");
    open_browser(kPageUrl);
    const std::string locked = "Locked by bob: your changes are kept on this computer";
    ASSERT_TRUE(eventually([&] { return shown(reports(), locked); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_EQ(problem_seen(reports(), "LOCKED_BY_OTHER").value("owner", ""), "bob");

    // carol saves anyway: the server refuses the upload and keeps bob's version, her copy keeps
    // her work, and the page still tells her why.
    write_file(save_now(), "");
    std::size_t refused_at = 0;
    ASSERT_TRUE(eventually(
        [&] {
            if (refused_at == 0)
                for (const auto& r : origin_.requests_to(content_path(), "POST"))
                    if (r.status == 423) refused_at = reports().size();
            return refused_at > 0 &&
                   !problem_seen(reports(), "LOCKED_BY_OTHER", refused_at).is_null();
        },
        kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_EQ(problem_seen(reports(), "LOCKED_BY_OTHER", refused_at).value("owner", ""), "bob");
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kOriginal);
    EXPECT_EQ(read_file(local_copy()), kSaved);

    // Once bob is done, the work reaches the server without carol doing anything.
    origin_.force_unlock(kPath);
    ASSERT_TRUE(
        eventually([&] { return origin_.file_content(kPath).value_or("") == kSaved; }, kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_TRUE(eventually([&] { return shown(reports(), "Saved to the server"); }, 30s))
        << reports_text();
    finish_edit();
}

TEST_F(BrowserTest, ARevokedTokenMakesThePageSignInAgainAndTheSavedWorkArrives) {
    open_browser(kPageUrl);
    ASSERT_TRUE(eventually([&] { return status_seen(reports(), "locked"); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    // The file server stops accepting the token the service got at the sign-in.
    const std::string revoked = service_token();
    ASSERT_FALSE(revoked.empty());
    origin_.remove_token(revoked);
    write_file(save_now(), "");

    // The upload is refused; the page is told, signs in again by itself, the service takes the
    // new token and uploads the work it kept.
    ASSERT_TRUE(
        eventually([&] { return origin_.file_content(kPath).value_or("") == kSaved; }, kPatience))
        << reports_text() << "\n"
        << error_log();
    auto all = reports();
    const auto answers = events(all, "edit-answer");
    ASSERT_EQ(answers.size(), 2u) << reports_text();
    const json problem = problem_seen(all, "OAUTH_TOKEN_INVALID");
    ASSERT_FALSE(problem.is_null()) << reports_text();
    EXPECT_EQ(problem.value("device_id", ""), answers[0]["answer"]["data"]["device_id"]);
    EXPECT_TRUE(eventually([&] { return shown(reports(), "Sign in again to save"); }, 30s))
        << reports_text();
    const auto signins = events(all, "signin");
    ASSERT_EQ(signins.size(), 2u) << reports_text();
    EXPECT_EQ(signins[1]["code"], "OAUTH_TOKEN_INVALID");
    EXPECT_EQ(signins[1]["device_id"], problem["device_id"]);
    EXPECT_EQ(origin_.requests_to("/signin").size(), 2u);
    // Back from the sign-in the page follows the same edit; it starts none.
    EXPECT_EQ(events(all, "edit").size(), 2u);
    EXPECT_EQ(events(all, "loaded").size(), 3u);
    const auto uploads = origin_.requests_to(content_path(), "POST");
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.front().status, 401);
    EXPECT_EQ(uploads.back().status, 200);
    EXPECT_EQ(uploads.back().header("Authorization").find(revoked), std::string::npos);

    std::size_t back_at = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].value("event", "") == "loaded") back_at = i;
    EXPECT_TRUE(
        eventually([&] { return shown(reports(), "Saved to the server", kPath, back_at); }, 30s))
        << reports_text();
    finish_edit();
}

TEST_F(BrowserTest, RefusedUploadsAreTriedAgainUntilTheServerTakesTheWork) {
    open_browser(kPageUrl);
    ASSERT_TRUE(eventually([&] { return status_seen(reports(), "locked"); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    const int refusing = origin_.script({.path = content_path(), .method = "POST", .status = 500});
    write_file(save_now(), "");

    ASSERT_TRUE(eventually(
        [&] { return shown(reports(), "Saving failed (HTTP 500); trying again"); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_EQ(problem_seen(reports(), "UPLOAD_FAILED").value("status", 0), 500);
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kOriginal);

    // The server takes uploads again: the next try brings the work.
    origin_.remove_script(refusing);
    const std::size_t accepted_at = reports().size();
    ASSERT_TRUE(
        eventually([&] { return origin_.file_content(kPath).value_or("") == kSaved; }, kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_TRUE(eventually(
        [&] { return shown(reports(), "Saved to the server", kPath, accepted_at); }, 30s))
        << reports_text();
    finish_edit();
}

TEST_F(BrowserTest, WhileTheServerCannotBeReachedThePageSaysSoAndTheWorkArrivesLater) {
    open_browser(kPageUrl);
    ASSERT_TRUE(eventually([&] { return status_seen(reports(), "locked"); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    // The connections that the upload and the service's checks for the server's return make
    // break, as on a network that is down.
    const std::vector<int> broken = {
        origin_.script({.path = content_path(), .action = ScriptAction::reset}),
        origin_.script(
            {.path = "/downloads/test/bv-client-check.txt", .action = ScriptAction::reset})};
    write_file(save_now(), "");

    const std::string offline =
        "The file server cannot be reached: your changes are kept on this computer";
    ASSERT_TRUE(eventually([&] { return shown(reports(), offline); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_FALSE(problem_seen(reports(), "OFFLINE").is_null());
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kOriginal);
    EXPECT_EQ(read_file(local_copy()), kSaved);

    // The network is back: the service notices by itself and uploads.
    for (const int id : broken) origin_.remove_script(id);
    const std::size_t back_at = reports().size();
    ASSERT_TRUE(
        eventually([&] { return origin_.file_content(kPath).value_or("") == kSaved; }, kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_TRUE(
        eventually([&] { return shown(reports(), "Saved to the server", kPath, back_at); }, 30s))
        << reports_text();
    finish_edit();
}

TEST_F(BrowserQuickRetryTest, WorkThatCannotBeUploadedIsRescuedAndThePageSaysWhere) {
    open_browser(kPageUrl);
    ASSERT_TRUE(eventually([&] { return status_seen(reports(), "locked"); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    origin_.script({.path = content_path(), .method = "POST", .status = 500});
    write_file(save_now(), "");

    // Nine refusals in a row give the file up: the work goes to the rescue folder on the
    // Desktop of the service's user, and the page is told where.
    json rescue;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& f : file_statuses(reports()))
                if (f.contains("problem") && f["problem"].value("code", "") == "RESCUED")
                    rescue = f;
            return !rescue.is_null();
        },
        kPatience))
        << reports_text() << "\n"
        << error_log();
    EXPECT_EQ(rescue["status"], "pending_delete");
    const fs::path rescued = rescue["problem"].value("path", "");
    EXPECT_EQ(rescued,
              home_ / "Desktop/Broval Quillet Failed Uploads/carol@localhost/docs/plan.txt");
    EXPECT_EQ(read_file(rescued), kSaved);
    EXPECT_TRUE(eventually([&] { return shown(reports(), "Moved to " + rescued.string()); }, 30s))
        << reports_text();

    // A snapshot was rescued while the application holds the copy; once it lets go the copy is
    // removed and the edit is finished for the page, which still says where the work is.
    write_file(let_go(), "");
    EXPECT_TRUE(eventually([&] { return !events(reports(), "done").empty(); }, kPatience))
        << error_log();
    EXPECT_TRUE(eventually([&] { return temp_folder_empty(); }, 60s)) << error_log();
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kOriginal);
    EXPECT_EQ(read_file(rescued), kSaved);
}

TEST_F(BrowserTest, ReloadingThePageAfterTheSignInFollowsTheEditWithoutStartingAnother) {
    open_browser(kPageUrl, {.devtools = true});
    ASSERT_TRUE(eventually([&] { return status_seen(reports(), "locked"); }, kPatience))
        << reports_text() << "\n"
        << error_log();
    const std::string tab = devtools_->page_session();
    ASSERT_FALSE(tab.empty()) << browser_->stderr_text();

    // The page loads anew in its tab and polls the edit's token again; `from` is where its
    // reports begin. Its address, as it was when it loaded.
    const auto loaded_again = [&](std::size_t mark, std::string& address) {
        std::size_t from = 0;
        const bool ok = eventually(
            [&] {
                const auto all = reports();
                for (std::size_t i = mark; from == 0 && i < all.size(); ++i)
                    if (all[i].value("event", "") == "loaded") {
                        from = i;
                        address = all[i].value("address", "");
                    }
                return from > 0 && !file_statuses(all, from).empty();
            },
            kPatience);
        return ok;
    };

    // F5 on the page the sign-in came back to: its address no longer holds the edit to resume.
    std::string address;
    std::size_t mark = reports().size();
    ASSERT_FALSE(devtools_->call("Page.reload", json::object(), tab).is_discarded());
    ASSERT_TRUE(loaded_again(mark, address)) << reports_text();
    EXPECT_EQ(address, "/?user=carol");

    // The very address the service sent the browser back to, opened again in this tab.
    const std::string back = "/%3Fresume%3D%252Fdocs%252Fplan.txt%26user%3Dcarol";
    mark = reports().size();
    ASSERT_FALSE(devtools_->call("Page.navigate", {{"url", "https://localhost" + back}}, tab)
                     .is_discarded());
    ASSERT_TRUE(loaded_again(mark, address)) << reports_text();
    EXPECT_EQ(address, back);

    // Still the one edit after the sign-in, and the page follows it to its end.
    finish_edit();
    const auto all = reports();
    EXPECT_EQ(events(all, "edit").size(), 2u) << reports_text();
    EXPECT_EQ(events(all, "edit-answer").size(), 2u);
    EXPECT_EQ(origin_.requests_to("/signin").size(), 1u);
    EXPECT_EQ(origin_.file_content(kPath).value_or(""), kSaved);
    // The words of a report may arrive after a later report: each is a request of its own.
    EXPECT_TRUE(eventually([&] { return shown(reports(), "Done", kPath, mark); }, 30s))
        << reports_text();
}

TEST_F(BrowserTest, ThePageTellsWhyTheServiceGivesItNoAnswer) {
    struct Case {
        const char* name;
        std::string url;
        bool trust_service;
        bool stop_service;
        const char* kind;
        std::string text;
    };
    const std::string not_running =
        "Broval Quillet is not running on this computer, or this browser does not trust its "
        "certificate";
    const Case cases[] = {
        // 127.0.0.1 serves the same record, which names only localhost.
        {"a page of an origin that the service does not trust",
         "https://127.0.0.1/?auto=/docs/plan.txt&user=carol", true, false, "origin-not-trusted",
         "Broval Quillet is running but does not accept requests from this page: "
         "https://127.0.0.1 is not one of its trusted file servers"},
        {"a browser that does not trust the service's certificate", kPageUrl, false, false,
         "not-running-or-certificate-not-trusted", not_running},
        {"a service that is not running", kPageUrl, true, true,
         "not-running-or-certificate-not-trusted", not_running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin_.clear_demo_reports();
        if (c.stop_service) {
            service_->signal(SIGTERM);
            ASSERT_TRUE(service_->wait(kChildPatience));
        }
        open_browser(c.url, {.trust_service = c.trust_service});
        // Each report is a request of its own: they may arrive in any order.
        ASSERT_TRUE(eventually(
            [&] {
                const auto now = reports();
                return !events(now, "service-problem").empty() && shown(now, c.text, "") &&
                       shown(now, "Cannot edit: no answer from Broval Quillet");
            },
            60s))
            << reports_text();
        const auto all = reports();
        EXPECT_EQ(events(all, "service-problem")[0]["kind"], c.kind) << reports_text();
        EXPECT_TRUE(shown(all, c.text, "")) << reports_text();
        EXPECT_TRUE(shown(all, "Cannot edit: no answer from Broval Quillet")) << reports_text();
        EXPECT_TRUE(events(all, "edit-answer").empty());
        close_browser();
    }
}

TEST_F(BrowserTest, ARefusedEditShowsTheCheckThatFailed) {
    const std::string program = "/docs/setup.exe";
    origin_.put_file(program, "MZ");
    open_browser("https://localhost/?auto=" + program + "&user=carol");
    ASSERT_TRUE(eventually([&] { return !events(reports(), "edit-answer").empty(); }, 60s))
        << reports_text();
    const json answer = events(reports(), "edit-answer")[0];
    EXPECT_EQ(answer["http"], 400);
    const std::string reason = answer["answer"].value("reason", "");
    EXPECT_EQ(reason.rfind("fs_path: Should not have a ", 0), 0u) << answer.dump();
    EXPECT_TRUE(
        eventually([&] { return shown(reports(), "Cannot edit: " + reason, program); }, 30s))
        << reports_text();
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
