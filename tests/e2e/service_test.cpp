// Runs the service program itself with HOME in a temporary folder.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <sqlite3.h>

#include "client/main.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "hosts_file/update_hosts.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 9404;
const std::string kDevCa = std::string(QUILLET_BINARY_DIR) + "/dev-pki/ca.pem";

class ServiceTest : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{quillet_binary()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(
            argv, std::map<std::string, std::optional<std::string>>{{"HOME", home.str()}},
            out.str());
    }
    std::string error_log() { return read_file(home / "BrovalQuillet/logs/error.log"); }
    TempDir home, out;
};

}  // namespace

TEST_F(ServiceTest, ServesHttpsOnItsPortAndStopsInOrderOnTerm) {
    auto svc = start();
    ASSERT_TRUE(port_open(kPort)) << svc->stderr_text();
    httplib::SSLClient c("127.0.0.1", kPort);
    c.set_read_timeout(kChildPatience.count());
    if (fs::exists(kDevCa)) {
        c.set_ca_cert_path(kDevCa.c_str());
        c.enable_server_certificate_verification(true);
    } else {
        c.enable_server_certificate_verification(false);
    }
    auto r = c.Get("/quillet/version");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(
        r->body,
        R"({"status": "success", "quillet": {"version": {"major": 2, "minor": 4, "patch": 9, "build": "67"}}})");
    EXPECT_EQ(r->get_header_value("Server"), "BrovalQuillet/2.4.9.67");
    EXPECT_TRUE(fs::exists(home / "BrovalQuillet/cert.txt"));
    EXPECT_TRUE(fs::exists(home / "BrovalQuillet/broval_edit.db"));

    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait(kChildPatience), 0);
    const auto log = error_log();
    for (const char* line :
         {"CLIENT   ==> Starting Quillet 2.4.9.67", "CLIENT       Server Version: ",
          "CLIENT       DB Version: ", "CLIENT       Uname: ('Linux'",
          "CLIENT       Platform: Linux-", "ENGINE Bus STARTED", "ENGINE Bus EXITED"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(read_file(home / "BrovalQuillet/logs/access.log")
                  .find("\"GET /quillet/version HTTP/1.1\" 200"),
              std::string::npos);
}

TEST_F(ServiceTest, PlainHttpWhenTlsIsSwitchedOff) {
    write_file(home / "BrovalQuillet/config.txt", "# local settings\nSSL = no\n");
    auto svc = start({"--log-level", "30"});
    ASSERT_TRUE(port_open(kPort));
    httplib::Client c("127.0.0.1", kPort);
    c.set_read_timeout(kChildPatience.count());
    auto r = c.Get("/quillet/version?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(fs::exists(home / "BrovalQuillet/cert.txt"));
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait(kChildPatience), 0);
    // Level 30: the INFO start-up lines are not written.
    EXPECT_EQ(error_log().find("Starting Quillet"), std::string::npos);
}

TEST_F(ServiceTest, PortInUseEndsTheProcessWithAnError) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto svc = start();
    auto status = svc->wait(kChildPatience);
    ::close(fd);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const auto log = error_log();
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_NE(log.find("CLIENT   Embedded web server failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Port 9404 not free on 127.0.0.1"), std::string::npos) << log;
}

TEST_F(ServiceTest, UnusableCertificateEndsTheProcessWithAnError) {
    auto svc = start();
    ASSERT_TRUE(port_open(kPort));
    svc->signal(SIGTERM);
    ASSERT_EQ(svc->wait(kChildPatience), 0);
    // A certificate file that the restore takes as current (its checksum is the recorded one)
    // but that holds no certificate: the server itself must refuse it.
    const auto cert = home / "BrovalQuillet/cert.txt";
    write_file(cert, "not a certificate\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "BrovalQuillet/broval_edit.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE objects SET value='" + quillet::get_checksum(cert, "MD5") +
                            "' WHERE name='cert.txt'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto again = start();
    auto status = again->wait(kChildPatience);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(read_file(cert), "not a certificate\n");
    const auto log = error_log();
    EXPECT_NE(log.find("CLIENT   Embedded web server failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot load the TLS certificate"), std::string::npos) << log;
}

TEST_F(ServiceTest, StartUpFailureBeforeTheServerEndsWithStatusOne) {
    // The configuration folder cannot be created: a file stands in its place.
    write_file(home / "BrovalQuillet", "in the way");
    auto svc = start();
    EXPECT_EQ(svc->wait(kChildPatience), 1);
    EXPECT_NE(svc->stderr_text().find("BrovalQuillet"), std::string::npos) << svc->stderr_text();
}

TEST_F(ServiceTest, BadOptionGivesUsageAndStatusTwo) {
    auto svc = start({"--log-level", "high"});
    EXPECT_EQ(svc->wait(kChildPatience), 2);
    EXPECT_NE(svc->stderr_text().find("invalid int value: 'high'"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "BrovalQuillet"));
}

TEST(HostsCommand, RunsAloneWithoutLogFilesAndReportsAMissingFile) {
    ScopedHome home;
    TempDir etc;
    const auto hosts = etc / "hosts";
    write_file(hosts, "127.0.0.1\tlocalhost\n");
    quillet::set_hosts_path_for_tests(hosts.string());
    const char* add[] = {"quillet", "--add_quillet_hosts"};
    EXPECT_EQ(quillet::main(2, const_cast<char**>(add)), 0);
    EXPECT_NE(read_file(hosts).find("127.0.0.1\tlocalhost\n127.0.0.1\t"), std::string::npos);
    const char* rm[] = {"quillet", "--rm_quillet_hosts"};
    EXPECT_EQ(quillet::main(2, const_cast<char**>(rm)), 0);
    EXPECT_EQ(read_file(hosts), "127.0.0.1\tlocalhost\n");
    quillet::set_hosts_path_for_tests((etc / "missing").string());
    EXPECT_EQ(quillet::main(2, const_cast<char**>(add)), 1);
    quillet::set_hosts_path_for_tests(std::nullopt);
    EXPECT_FALSE(fs::exists(home.dir() / "BrovalQuillet"));
}

TEST_F(ServiceTest, StartUpPopUpAfterInstallationMarkerOrOption) {
    const auto marker = home / "BrovalQuillet/.done_installation";
    const std::string queued =
        "NOTIFY   cmd: 3, data: {'message': '%s has started successfully.', 'title': '%s started'}";
    struct Case {
        std::vector<std::string> args;
        bool marker_before, popup, marker_after;
    };
    const Case cases[] = {
        {{"--install-done"}, true, true, true},  // the option wins; the marker is not consulted
        {{}, true, true, false},                 // the marker is consumed
        {{}, false, false, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home / "BrovalQuillet/logs");
        if (c.marker_before) write_file(marker, "");
        auto svc = start(c.args);
        ASSERT_TRUE(port_open(kPort));
        // The notify task takes the command about a second after the start: a pop-up is waited
        // for as long as a loaded machine may need, its absence for two and a half seconds.
        const bool seen = eventually([&] { return error_log().find(queued) != std::string::npos; },
                                     c.popup ? std::chrono::milliseconds(kChildPatience)
                                             : std::chrono::milliseconds(2500));
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->wait(kChildPatience), 0);
        EXPECT_EQ(seen, c.popup);
        EXPECT_EQ(fs::exists(marker), c.marker_after);
    }
}

TEST_F(ServiceTest, EveryTaskThreadCarriesItsName) {
    auto svc = start();
    ASSERT_TRUE(port_open(kPort));
    // A thread names itself once it runs, which may be after the port opens.
    std::set<std::string> names;
    eventually([&] {
        names.clear();
        std::error_code ec;
        const auto tasks = "/proc/" + std::to_string(svc->pid()) + "/task";
        for (const auto& t : fs::directory_iterator(tasks, ec)) {
            auto n = read_file(t.path() / "comm");
            names.insert(n.substr(0, n.find('\n')));
        }
        return names.count("NOTIFY") && names.count("HTTPServer");
    }, kChildPatience);
    svc->signal(SIGTERM);
    svc->wait(kChildPatience);
    for (const char* name : {"NOTIFY", "HTTPServer"}) EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(ServiceTest, DamagedDatabaseEndsStartUpWithoutTouchingTheFile) {
    const std::string garbage(4096, '\x5a');
    write_file(home / "BrovalQuillet/broval_edit.db", garbage);
    auto svc = start();
    EXPECT_EQ(svc->wait(kChildPatience), 1);
    EXPECT_EQ(read_file(home / "BrovalQuillet/broval_edit.db"), garbage);
    const auto log = error_log();
    EXPECT_NE(log.find("CLIENT   Start-up failed"), std::string::npos) << log;
    EXPECT_NE(log.find("OperationalError"), std::string::npos) << log;
    EXPECT_FALSE(port_open(kPort, std::chrono::milliseconds(100)));
}

// A child's sanitizer report fails the test and stays on disk. The child here is a shell that
// writes a report the way a sanitizer runtime would: to "<log_path>.<pid>" of its options.
TEST(ChildProcessReports, AReportOfTheChildFailsTheTestAndIsKept) {
    const std::string write_report =
        R"(p=${ASAN_OPTIONS##*log_path=}; printf '%s\n' "$ASAN_OPTIONS" )"
        R"("ERROR: AddressSanitizer: heap-use-after-free" > "$p.$$")";
    struct Case {
        const char* name;
        std::string script;
        bool waited;  // reaped through wait(), else killed by the destructor
    };
    const Case cases[] = {
        {"ended", write_report, true},
        {"killed", write_report + "; exec sleep 30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::TestPartResultArray failures;
        std::string dir;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            ChildProcess child({"/bin/sh", "-c", c.script}, {{"ASAN_OPTIONS", "detect_leaks=1"}});
            dir = child.report_dir();
            if (c.waited) {
                child.wait(kChildPatience);
            } else {
                // Until the whole report is written, then the destructor kills the child.
                eventually([&] {
                    for (const auto& e : fs::directory_iterator(dir))
                        if (read_file(e.path()).find("use-after-free\n") != std::string::npos)
                            return true;
                    return false;
                });
            }
        }
        ASSERT_EQ(failures.size(), 1);
        const std::string message = failures.GetTestPartResult(0).message();
        EXPECT_NE(message.find("ERROR: AddressSanitizer: heap-use-after-free"), std::string::npos)
            << message;
        // The given options come first; the report folder's log_path overrides any earlier one.
        EXPECT_NE(message.find("detect_leaks=1:log_path=" + dir + "/report\n"), std::string::npos)
            << message;
        EXPECT_FALSE(fs::is_empty(dir));
        fs::remove_all(dir);
    }
}

TEST(ChildProcessReports, AChildWithoutReportsLeavesNoFolder) {
    TempDir out;
    std::string dir;
    {
        ChildProcess child({"/bin/sh", "-c", R"(printf '%s\n' "$UBSAN_OPTIONS" "$TSAN_OPTIONS")"},
                           {{"UBSAN_OPTIONS", std::nullopt}, {"TSAN_OPTIONS", "halt_on_error=0:"}},
                           out.str());
        dir = child.report_dir();
        EXPECT_EQ(child.wait(kChildPatience), 0);
        EXPECT_EQ(child.stdout_text(),
                  "log_path=" + dir + "/report\nhalt_on_error=0:log_path=" + dir + "/report\n");
    }
    EXPECT_FALSE(fs::exists(dir));
}
