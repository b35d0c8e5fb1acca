// What the program tells whoever started it when it cannot start, or when config.txt is wrong:
// one plain line on standard error for each problem, never the name of a C++ type.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "client/entry_messages.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 9404;

class StartupErrorsTest : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start(const TempDir& home,
                                        std::vector<std::string> wrapper = {}) {
        std::vector<std::string> argv = std::move(wrapper);
        argv.push_back(quillet_binary());
        const fs::path capture = out / std::to_string(++started);
        fs::create_directories(capture);
        return std::make_unique<ChildProcess>(
            argv, std::map<std::string, std::optional<std::string>>{{"HOME", home.str()}},
            capture.string());
    }
    // Runs the program with `path` (below HOME) read-only: a read-only bind mount in a mount
    // namespace of its own. Needs root.
    std::unique_ptr<ChildProcess> start_with_read_only(const TempDir& home, const fs::path& path) {
        return start(home, {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                            "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", path.string()});
    }
    static bool can_mount() {
        return ::geteuid() == 0 && fs::exists("/usr/bin/unshare") &&
               std::system("/usr/bin/unshare --mount true 2>/dev/null") == 0;
    }
    fs::path config(const TempDir& home) const { return home / "BrovalQuillet"; }

    // The lines the program wrote on standard error, and that they hold no C++ type name.
    static std::vector<std::string> lines_of(const ChildProcess& p) {
        std::vector<std::string> lines;
        std::istringstream in(p.stderr_text());
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line.find("std::"), std::string::npos) << line;
            EXPECT_EQ(line.find("quillet::"), std::string::npos) << line;
            lines.push_back(line);
        }
        return lines;
    }
    // Ends with status 1 after one line on standard error, which is returned.
    static std::string failure_line(ChildProcess& p) {
        const auto status = p.wait(kChildPatience);
        EXPECT_EQ(status, 1) << p.stderr_text();
        const auto lines = lines_of(p);
        EXPECT_EQ(lines.size(), 1u) << p.stderr_text();
        return lines.empty() ? "" : lines[0];
    }

    TempDir home, out;
    int started = 0;
};

// A listening socket of this test process on the service's port, that closes each connection at
// once: a program that speaks no HTTP.
class PortHolder {
  public:
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        closer_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // the socket was shut down
                ::close(c);
            }
        });
    }
    ~PortHolder() {
        ::shutdown(fd_, SHUT_RDWR);
        closer_.join();
        ::close(fd_);
    }

  private:
    int fd_ = -1;
    std::thread closer_;
};

std::string own_program_name() {
    std::string name = read_file("/proc/self/comm");
    return name.substr(0, name.find('\n'));
}

}  // namespace

TEST_F(StartupErrorsTest, APortTakenByAnotherProgramNamesItAndTouchesNothing) {
    PortHolder holder;
    auto svc = start(home);
    EXPECT_EQ(failure_line(*svc), "quillet: port 9404 on 127.0.0.1 is taken by another program, " +
                                      own_program_name() + " (pid " + std::to_string(::getpid()) +
                                      "); Quillet needs this port: stop that program and start "
                                      "Quillet again");
    // It gave up before preparing anything: no database, no certificate files.
    EXPECT_FALSE(fs::exists(config(home) / "broval_edit.db"));
    EXPECT_FALSE(fs::exists(config(home) / "cert.txt"));
    const std::string log = read_file(config(home) / "logs/error.log");
    EXPECT_NE(log.find("CLIENT   Embedded web server failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Port 9404 not free on 127.0.0.1"), std::string::npos) << log;
}

// A second copy says that the first runs and how to stop it, and leaves the first one's files
// alone (it would otherwise clean up the edited copies the first one watches).
TEST_F(StartupErrorsTest, ASecondCopyTellsHowToStopTheFirst) {
    auto first = start(home);
    ASSERT_TRUE(port_open(kPort)) << first->stderr_text();
    // Serving, not only listening: the second copy asks it who it is.
    httplib::SSLClient client("127.0.0.1", kPort);
    client.enable_server_certificate_verification(false);
    client.set_read_timeout(kChildPatience.count());
    const auto version = client.Get("/quillet/version");
    ASSERT_TRUE(version && version->status == 200);
    TempDir other_home;
    for (const TempDir* h : {&home, &other_home}) {
        SCOPED_TRACE(h->str());
        auto second = start(*h);
        const std::string pid = std::to_string(first->pid());
        EXPECT_EQ(failure_line(*second),
                  "quillet: Quillet is already running on 127.0.0.1:9404 "
                  "(pid " +
                      pid +
                      "); to start it again, stop that copy "
                      "first: kill " +
                      pid);
    }
    EXPECT_FALSE(fs::exists(config(other_home) / "broval_edit.db"));
    // The first copy goes on, and stops with the command given.
    EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)).has_value());
    ASSERT_EQ(std::system(("kill " + std::to_string(first->pid())).c_str()), 0);
    EXPECT_EQ(first->wait(kChildPatience), 0);
}

// Mistakes in config.txt do not stop the program: each is told with its line and key, and every
// setting keeps its default (here HTTPS, though the file says otherwise).
TEST_F(StartupErrorsTest, ConfigMistakesAreToldLineByLineAndTheDefaultsServe) {
    const fs::path file = config(home) / "config.txt";
    write_file(file, "# local settings\nssl = no\nretry_connection_interval = 30s\nproxy_port =\n");
    auto svc = start(home);
    ASSERT_TRUE(port_open(kPort)) << svc->stderr_text();
    EXPECT_TRUE(fs::exists(config(home) / "cert.txt")) << "HTTPS, the default, is served";
    ASSERT_TRUE(eventually([&] { return lines_of(*svc).size() >= 2; })) << svc->stderr_text();
    const std::string tail =
        "; Quillet uses the default settings until this is fixed and it is started again";
    EXPECT_EQ(
        lines_of(*svc),
        (std::vector<std::string>{
            "quillet: " + file.string() +
                " line 3: retry_connection_interval: '30s' should be a number" + tail,
            "quillet: " + file.string() + " line 4: proxy_port: '' should be a number" + tail}));
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait(kChildPatience), 0);

    write_file(file, "ssl = no\nthis is not a setting\n");
    auto again = start(home);
    ASSERT_TRUE(port_open(kPort)) << again->stderr_text();
    ASSERT_TRUE(eventually([&] { return !lines_of(*again).empty(); }));
    EXPECT_EQ(lines_of(*again),
              (std::vector<std::string>{"quillet: " + file.string() +
                                        " line 2: 'this is not a setting' is not a setting: write "
                                        "key = value" +
                                        tail}));
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(kChildPatience), 0);
}

TEST_F(StartupErrorsTest, AReadOnlyHomeNamesTheFolderItCannotCreate) {
    if (!can_mount()) GTEST_SKIP() << "needs root to mount a read-only home";
    auto svc = start_with_read_only(home, home.path());
    EXPECT_EQ(failure_line(*svc),
              "quillet: cannot create the folder " + config(home).string() +
                  ": Read-only file system. Quillet keeps its files there; make " + home.str() +
                  " writable for this user, or start Quillet with HOME set to a folder that is");
}

TEST_F(StartupErrorsTest, ADatabaseThatCannotBeWrittenOrReadIsNamed) {
    if (!can_mount()) GTEST_SKIP() << "needs root to mount a read-only database";
    // A first start makes the database; then it is read-only.
    auto first = start(home);
    ASSERT_TRUE(port_open(kPort)) << first->stderr_text();
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(kChildPatience), 0);
    const fs::path db = config(home) / "broval_edit.db";
    auto read_only = start_with_read_only(home, db);
    EXPECT_EQ(failure_line(*read_only),
              "quillet: cannot write the database " + db.string() +
                  ": Read-only file system. Make it writable for this user; Quillet cannot run "
                  "without it");

    write_file(db, std::string(4096, 'x'));
    auto damaged = start(home);
    EXPECT_EQ(failure_line(*damaged),
              "quillet: the database " + db.string() +
                  " is damaged or not a database (file is not a database). Move it aside and "
                  "start Quillet again: it makes a new one, and moves the copies still being "
                  "edited to the rescue folder on the Desktop");
}

TEST_F(StartupErrorsTest, ACertificateThatCannotBeLoadedIsNamedWithWhatToDo) {
    auto first = start(home);
    ASSERT_TRUE(port_open(kPort));
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(kChildPatience), 0);
    // A certificate file that the restore takes as current (its checksum is the recorded one)
    // but that holds no certificate.
    const auto cert = config(home) / "cert.txt";
    write_file(cert, "not a certificate\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((config(home) / "broval_edit.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE objects SET value='" + quillet::get_checksum(cert, "MD5") +
                            "' WHERE name='cert.txt'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto again = start(home);
    const std::string line = failure_line(*again);
    EXPECT_EQ(line.rfind("quillet: Cannot load the TLS certificate " + cert.string(), 0), 0u)
        << line;
    const std::string advice = ". Remove " + cert.string() + " and " +
                               (config(home) / "pkey.txt").string() +
                               " so that Quillet writes them again at its next start";
    EXPECT_TRUE(line.ends_with(advice)) << line;

    // Doing so helps.
    fs::remove(cert);
    fs::remove(config(home) / "pkey.txt");
    auto fixed = start(home);
    ASSERT_TRUE(port_open(kPort)) << fixed->stderr_text();
    fixed->signal(SIGTERM);
    EXPECT_EQ(fixed->wait(kChildPatience), 0);
    EXPECT_EQ(fixed->stderr_text(), "");
}

// The port is the same for every user of the machine: a copy that another user runs is named as
// such (it does not answer this user, whose connections it refuses).
TEST_F(StartupErrorsTest, ACopyOfAnotherUserIsNamedAsSuch) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to run a copy as another user";
    TempDir nobody_home;
    fs::permissions(nobody_home.path(), fs::perms::all);
    fs::permissions(nobody_home.path().parent_path(), fs::perms::others_exec,
                    fs::perm_options::add);
    auto theirs = start(nobody_home, {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                                      "--clear-groups"});
    ASSERT_TRUE(port_open(kPort)) << theirs->stderr_text();
    auto mine = start(home);
    EXPECT_EQ(failure_line(*mine),
              "quillet: port 9404 on 127.0.0.1 is taken by Quillet (pid " +
                  std::to_string(theirs->pid()) +
                  ") of another user (uid 65534); only one user of this "
                  "machine can run Quillet at a time: they must stop it first");
    theirs->signal(SIGTERM);
    EXPECT_EQ(theirs->wait(kChildPatience), 0) << theirs->stderr_text();
}

// The ways of telling a taken port that a test cannot bring about end to end: a copy whose process
// this user cannot see, one that does not answer, and a holder that cannot be seen at all.
TEST(PortTakenLine, SaysWhoHoldsThePortAndHowToStopIt) {
    using quillet::PortListener;
    using quillet::PortOccupant;
    const auto listener = [](long pid, std::string program) {
        PortListener l;
        l.pid = pid;
        l.program = std::move(program);
        l.owner = PortListener::Owner::this_user;
        return l;
    };
    struct Case {
        const char* name;
        PortOccupant occupant;
        std::string line;
    };
    const Case cases[] = {
        {"a copy answering over HTTPS, its process unseen",
         {"2.4.9.67", "https", std::nullopt},
         "quillet: Quillet is already running on 127.0.0.1:9404; to start it again, stop that "
         "copy first: curl -k -X POST https://127.0.0.1:9404/quillet/terminate"},
        {"a copy answering over plain HTTP, its process unseen",
         {"2.4.9.67", "http", std::nullopt},
         "quillet: Quillet is already running on 127.0.0.1:9404; to start it again, stop that "
         "copy first: curl -X POST http://127.0.0.1:9404/quillet/terminate"},
        {"a copy that does not answer",
         {std::nullopt, "", listener(77, "quillet")},
         "quillet: another copy of Quillet (pid 77) holds 127.0.0.1:9404 but does not answer; "
         "stop it with: kill 77"},
        {"a holder that cannot be seen",
         {std::nullopt, "", std::nullopt},
         "quillet: port 9404 on 127.0.0.1 is taken by another program; Quillet needs this port: "
         "stop that program and start Quillet again"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillet::port_taken_line("127.0.0.1", 9404, c.occupant), c.line) << c.name;
}
