// The certificate updater against a fake update server over real TLS and a real SQLite database:
// every answer of the server, the checks a downloaded chain must pass before it replaces the
// installed one, the task's schedules, and the web server presenting a renewed certificate.
#include "cert/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert/cert.hpp"
#include "db/db.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "fake_server.hpp"
#include "support/test_support.hpp"
#include "support/log_capture.hpp"
#include "task/recording_clock.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "supervisor/supervisor.hpp"

using namespace quillet;
using quillet::testing::command_output;
using quillet::testing::eventually;
using quillet::testing::FakeClock;
using quillet::testing::FakeFileServer;
using quillet::testing::FakeFileServerOptions;
using quillet::testing::LogCapture;
using quillet::testing::read_file;
using quillet::testing::RecordingClock;
using quillet::testing::ScopedHome;
using quillet::testing::served_fingerprint;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kCertPath = "/quillet/2.X/cert";
// This text is no readable certificate. It stands for the installed file, which the tests compare
// byte by byte to see whether it was replaced.
const std::string kOldChain = "-----BEGIN CERTIFICATE-----\ninstalled\n-----END CERTIFICATE-----\n";
const std::string kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
// The same moment as kLastModified in seconds since 1970, to compare with the file's modification
// time.
constexpr std::int64_t kLastModifiedSeconds = 1796119200;

std::string md5_of(const std::string& path) {
    return get_checksum(path, HASH_MD5);
}

std::string fingerprint_of_file(const std::string& pem) {
    return command_output("openssl x509 -noout -fingerprint -sha256 -in " + pem);
}

// A configuration folder with "pkey.txt" (the test server key) and an installed "cert.txt", the
// database, and a fake update server over TLS.
class UpdaterTest : public ::testing::Test {
  protected:
    // The order matters: the test CA is named before any TLS request, the configuration folder
    // exists before files go into it, and the server runs before its port is put into the
    // handler's address.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        set_local_config_for_tests(LocalConfig{});
        db::reset_for_tests(get_db_path());
        db::create();
        auto [c, k] = cert::get_ssl_cert_and_key();
        cert_path = *c;
        key_path = *k;
        fs::create_directories(fs::path(cert_path).parent_path());
        // The installed key is the fake server's own, so the server's chain doubles as a valid
        // renewal for it.
        fs::copy_file(test_pki("server-key.pem"), key_path);
        write_file(cert_path, kOldChain);
        renewed = read_file(test_pki("server-chain.pem"));
        server.start();
        handler = std::make_unique<cert::Certificate>(bus, cert_path,
                                                      "127.0.0.1:" + std::to_string(server.port()));
        // Stands in for the supervisor: the updater asks for a restart by publishing "graceful",
        // and here the requests are just counted.
        bus.subscribe("graceful", [this] { ++graceful; });
    }
    void TearDown() override {
        // The clock, database and configuration are global to the process, so a test that replaced
        // them must not pass them on to the next one.
        set_clock(nullptr);
        db::reset_for_tests();
        set_local_config_for_tests(std::nullopt);
    }

    // The error-log lines of this test that contain `text`.
    int lines_with(const std::string& text) const {
        int n = 0;
        for (const auto& l : logs.lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    // Lines at `level` of the updater whose message starts with `text`.
    int logged(const std::string& level, const std::string& text) const {
        // rfind with position 0 tests for a prefix. The text must follow the updater's context
        // name directly, so it matches the start of the message; an empty text counts all the
        // updater's lines at that level.
        int n = 0;
        for (const auto& l : logs.lines())
            if (l.rfind(level + " ", 0) == 0 &&
                l.find(std::string(" ") + CTX_CERT + " " + text) != std::string::npos)
                ++n;
        return n;
    }
    std::string all_logs() const {
        std::string out;
        for (const auto& l : logs.lines()) out += l + "\n";
        return out;
    }
    std::int64_t mtime() const {
        struct stat st {};
        ::stat(cert_path.c_str(), &st);
        return st.st_mtime;
    }

    ScopedHome home;
    LogCapture logs;
    // The bus is declared before the handler that is built on it, so it is destroyed after the
    // handler.
    EngineBus bus;
    FakeFileServer server{FakeFileServerOptions{.cert_file = test_pki("server-chain.pem"),
                                                .key_file = test_pki("server-key.pem")}};
    std::unique_ptr<cert::Certificate> handler;
    std::string cert_path, key_path;
    std::string renewed;  // a chain for the installed key, issued by the test CA
    // Atomic because the task tests raise it from the bus's side while the test thread polls it.
    std::atomic<int> graceful{0};
};

TEST_F(UpdaterTest, UrlAndRequestHeaders) {
    EXPECT_EQ(cert::Certificate(bus, cert_path, "updates.example.test").make_url(),
              "https://updates.example.test/quillet/2.X/cert");
    server.set_certificate(std::nullopt);  // 404: the request is all that matters here
    // The tests call the tick directly, so the request is finished when it returns and no task or
    // clock is involved.
    handler->tick_active();
    handler->tick_active();
    db::set_object("cert.txt", "0123456789abcdef0123456789abcdef");
    handler->tick_active();

    const auto reqs = server.requests_to(kCertPath, "GET");
    ASSERT_EQ(reqs.size(), 3u);
    // Without a recorded checksum the validator is two double quotes.
    EXPECT_EQ(reqs[0].header("If-None-Match"), "\"\"");
    // The recorded checksum is sent in double quotes as the validator, which lets the server
    // answer 304 when it holds the same chain.
    EXPECT_EQ(reqs[2].header("If-None-Match"), "\"0123456789abcdef0123456789abcdef\"");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("User-Agent"), get_user_agent_string());
        EXPECT_EQ(r.header("Cache-Control"), "max-age=0");
        EXPECT_EQ(r.header("Connection"), "Close");
        EXPECT_EQ(r.header("Accept"), "*/*");
        EXPECT_FALSE(r.has_header("Authorization"));
    }
}

TEST_F(UpdaterTest, NewChainIsInstalledRecordedDatedAndTheServerRestarted) {
    struct Case {
        const char* what;
        bool matching_etag;
        bool last_modified;
    };
    const Case cases[] = {
        {"matching ETag with a date", true, true},
        {"matching ETag without a date", true, false},
        {"another ETag", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the old chain with its own checksum recorded. Otherwise the
        // second case would find the renewed chain installed and get "not modified".
        write_file(cert_path, kOldChain);
        ::utimensat(AT_FDCWD, cert_path.c_str(), nullptr, 0);
        db::set_object("cert.txt", md5_of(cert_path));
        server.clear_scripts();
        server.set_certificate(renewed, c.last_modified ? kLastModified : "");
        // The script takes the place of the normal answer and carries an ETag that is not the
        // body's checksum. The chain is still installed: a mismatch is worth a warning, not a
        // refusal, since the chain itself is checked.
        if (!c.matching_etag)
            server.script({.path = kCertPath,
                           .headers = {{"ETag", "\"ffffffffffffffffffffffffffffffff\""},
                                       {"Last-Modified", kLastModified}},
                           .body = renewed});
        // The counters and the log run on through all cases, so each case compares with the values
        // from before its tick.
        const int before = graceful;
        const int warnings_before = logs.count(
            "WARNING", "CERT", "Certificate checksum does not match one returned by server");
        const int successes_before = logs.count("INFO", "CERT", "Successfully updated certificate");

        handler->tick_active();

        EXPECT_EQ(read_file(cert_path), renewed);
        EXPECT_FALSE(fs::exists(cert_path + ".tmp"));
        // The recorded value is the checksum of the file as written, not the server's ETag; in the
        // third case the two differ.
        EXPECT_EQ(db::get_object("cert.txt"), md5_of(cert_path));
        EXPECT_EQ(cert::make_etag("cert.txt"), "\"" + md5_of(cert_path) + "\"");
        EXPECT_EQ(graceful, before + 1);
        EXPECT_EQ(logs.count("INFO", "CERT", "Successfully updated certificate"),
                  successes_before + 1);
        EXPECT_EQ(logs.count("WARNING", "CERT",
                             "Certificate checksum does not match one returned by server"),
                  warnings_before + (c.matching_etag ? 0 : 1));
        if (c.last_modified) {
            // The file takes the server's Last-Modified as its modification time.
            EXPECT_EQ(mtime(), kLastModifiedSeconds);
        } else {
            EXPECT_GT(mtime(), kLastModifiedSeconds);  // now, in the test machine's time
        }
        // The replacement is a new file, so its permissions have to be set again; other users may
        // not read it.
        EXPECT_EQ((fs::status(cert_path).permissions() & fs::perms::others_read), fs::perms::none);
    }
    EXPECT_EQ(logs.count("INFO", "CERT", "Checking for certificate update"), 3);
}

TEST_F(UpdaterTest, CurrentChainIsNotModified) {
    write_file(cert_path, renewed);
    // The recorded checksum equals the one the server offers, and that alone brings the 304; the
    // content is not sent again.
    db::set_object("cert.txt", md5_of(cert_path));
    server.set_certificate(renewed);
    handler->tick_active();
    ASSERT_EQ(server.requests_to(kCertPath).size(), 1u);
    EXPECT_EQ(server.requests_to(kCertPath)[0].status, 304);
    EXPECT_TRUE(logs.has("INFO", "CERT", "Certificate is up to date"));
    EXPECT_FALSE(logs.has("INFO", "CERT", "Successfully updated certificate"));
    EXPECT_EQ(graceful, 0);
    // update reports "not modified" by throwing, and tick_active turns that into the log line
    // above. A direct caller has to handle the exception.
    EXPECT_THROW(handler->update(cert_path), cert::CertNotModifiedError);
}

TEST_F(UpdaterTest, SignalsAndWarningsOfOtherAnswers) {
    // The way a tick ends steers the task: TaskExit stops it for good, TaskRetry moves it to the
    // retry schedule, and a plain return waits for the next regular period.
    enum class Outcome { exit, retry, done };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Outcome outcome;
        std::string reason;   // of the signal
        std::string warning;  // logged at warning level, empty: none
    };
    // A 410 ends the updater, a 5xx answer or a broken connection is tried again soon, and 404 or
    // 403 just leaves a warning until the next period. The 403 carries a usable chain to show that
    // the body of a refusal is not installed. The refused connection must stay last, because the
    // server is stopped and not started again.
    const Case cases[] = {
        {"410", [&] { server.set_certificate_gone(true); }, Outcome::exit,
         "server does not require certificate update", ""},
        {"503", [&] { server.script({.path = kCertPath, .status = 503}); }, Outcome::retry,
         "server error", ""},
        {"500", [&] { server.script({.path = kCertPath, .status = 500}); }, Outcome::retry,
         "server error", ""},
        {"404", [&] { server.set_certificate(std::nullopt); }, Outcome::done, "",
         "Could not update cert, server responded with 404 status code"},
        {"403", [&] { server.script({.path = kCertPath, .status = 403, .body = renewed}); },
         Outcome::done, "", "Could not update cert, server responded with 403 status code"},
        {"refused connection", [&] { server.stop(); }, Outcome::retry, "network outage",
         "Encountered networking error. "},
    };
    db::set_object("cert.txt", md5_of(cert_path));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the case before arranged, as scripts and the "gone" state would otherwise
        // carry over.
        server.clear_scripts();
        server.set_certificate(renewed);
        server.set_certificate_gone(false);
        c.arrange();
        const int warnings = c.warning.empty() ? 0 : logged("WARNING", c.warning);
        std::string reason;
        Outcome got = Outcome::done;
        try {
            handler->tick_active();
        } catch (const TaskExit& e) {
            got = Outcome::exit;
            reason = e.reason();
        } catch (const TaskRetry& e) {
            got = Outcome::retry;
            reason = e.reason();
        }
        EXPECT_EQ(got, c.outcome);
        // The reason stays empty when the tick returns normally, which is what the "done" rows
        // expect.
        EXPECT_EQ(reason, c.reason);
        if (!c.warning.empty()) {
            EXPECT_EQ(logged("WARNING", c.warning), warnings + 1);
        }
        // Nothing is installed and the server is not restarted.
        EXPECT_EQ(read_file(cert_path), kOldChain);
        EXPECT_EQ(db::get_object("cert.txt"), md5_of(cert_path));
        EXPECT_EQ(graceful, 0);
    }
    // These are expected answers of a server, so none of the cases may reach the error level.
    EXPECT_EQ(logged("ERROR", ""), 0) << all_logs();
}

TEST_F(UpdaterTest, WithoutTlsTheUpdaterStopsWithoutAsking) {
    // No certificate path means that TLS is off. The address is still a working one, so the empty
    // request list below proves that the updater gave up before asking.
    cert::Certificate no_tls(bus, std::nullopt, "127.0.0.1:" + std::to_string(server.port()));
    try {
        no_tls.tick_active();
        ADD_FAILURE() << "no TaskExit";
    } catch (const TaskExit& e) {
        EXPECT_EQ(e.reason(), "Server does not use SSL encryption");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterTest, OfflineWaitsOnTheRetryScheduleAndTheReturnOfTheNetworkChecksAtOnce) {
    try {
        // The passive tick is the one that runs while the network is away: it throws at once
        // instead of trying to connect.
        handler->tick_passive();
        ADD_FAILURE() << "no TaskRetry";
    } catch (const TaskRetry& e) {
        EXPECT_EQ(e.reason(), "network outage");
    }
    EXPECT_TRUE(server.requests().empty());
    // Of the 25 pairs just Passive to Active returns true, the request for an immediate check.
    // Startup to Active returns false, so the first check keeps its start delay.
    const TaskState states[] = {TaskState::Void, TaskState::Startup, TaskState::Active,
                                TaskState::Passive, TaskState::Shutdown};
    for (TaskState from : states)
        for (TaskState to : states)
            EXPECT_EQ(handler->transition(from, to),
                      from == TaskState::Passive && to == TaskState::Active)
                << to_string(from) << " -> " << to_string(to);
}

// A downloaded chain that the web server could not use (or that would serve a certificate
// browsers reject) is refused: the installed file, its recorded checksum and the running server
// stay as they are, and the refusal is logged as an error with its trace.
TEST_F(UpdaterTest, UnusableChainsChangeNothing) {
    const std::string leaf = read_file(test_pki("server.pem"));
    const std::string ca = read_file(test_pki("ca.pem"));
    struct Case {
        const char* what;
        std::string body;
        // An empty text is found in any line, so such a row checks that an error was logged but
        // not its wording.
        std::string why;  // in the logged error
        double now = 0;   // wall clock; 0: the real time
        std::function<void()> arrange = {};
    };
    // The good chain holds two certificates, the leaf and then its issuer, which explains the
    // numbers in the messages. Cutting 10 characters damages the end line of the second, while
    // cutting 40 from the leaf alone damages the first. The first certificate must fit the private
    // key, so the right certificates in the wrong order are refused too. The last rows fail
    // because of the key, the size limit or the disk, not the chain's content.
    const Case cases[] = {
        {"captive portal page", "<html><body>Please log in to the hotel network</body></html>",
         "not a PEM certificate"},
        {"empty body", "", "no certificate"},
        {"truncated chain", renewed.substr(0, renewed.size() / 2), "is incomplete"},
        {"first certificate truncated", leaf.substr(0, leaf.size() - 40),
         "certificate 1 is incomplete"},
        {"chain cut inside its end line", renewed.substr(0, renewed.size() - 10),
         "certificate 2 is incomplete"},
        {"text after the chain", renewed + "<html></html>\n", "text after certificate 2"},
        {"text before the chain", "Welcome\n" + renewed, "not a PEM certificate"},
        {"damaged Base64", "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n",
         "certificate 1 cannot be read"},
        {"another key's certificate", ca, "not for the installed private key"},
        {"issuer first", ca + leaf, "not for the installed private key"},
        {"expired", renewed, "certificate 1 has expired", 2208988800.0},             // 2040
        {"not valid yet", renewed, "certificate 1 is not valid yet", 1577836800.0},  // 2020
        {"private key unreadable", renewed, "private key cannot be read", 0,
         [&] { write_file(key_path, "not a key"); }},
        {"private key missing", renewed, "pkey.txt", 0, [&] { fs::remove(key_path); }},
        {"larger than any chain", std::string(cert::MAX_CERT_ANSWER_BYTES + 1, 'A'), ""},
        {"file cannot be written", renewed, "cert.txt.tmp", 0,
         [&] { fs::create_directory(cert_path + ".tmp"); }},
    };
    db::set_object("cert.txt", md5_of(cert_path));
    const auto recorded = db::get_object("cert.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Repairs what an earlier row broke. The key is removed first because copy_file throws
        // when the target exists; removing a missing file is no error.
        fs::remove_all(cert_path + ".tmp");
        fs::remove(key_path);
        fs::copy_file(test_pki("server-key.pem"), key_path);
        // Rows without a step of their own hold an empty function, and calling that would throw.
        if (c.arrange) c.arrange();
        // The date rows need no special certificates: the same good chain is judged at a moment
        // outside its validity.
        if (c.now > 0)
            set_clock(std::make_shared<FakeClock>(c.now));
        else
            set_clock(nullptr);
        server.set_certificate(c.body);
        const int errors = logged("ERROR", "Could not update cert. ");

        // A refusal stays inside the tick. If it escaped as an exception, the task would take it
        // for something other than a finished check.
        EXPECT_NO_THROW(handler->tick_active());

        EXPECT_EQ(read_file(cert_path), kOldChain);
        EXPECT_EQ(db::get_object("cert.txt"), recorded);
        EXPECT_EQ(graceful, 0);
        EXPECT_EQ(logged("ERROR", "Could not update cert. "), errors + 1);
        // The lines are kept in a local copy, since the iterators below point into it.
        const auto ls = logs.lines();
        // The search runs from the end, so it finds this case's error and not one left by an
        // earlier case.
        const auto last = std::find_if(ls.rbegin(), ls.rend(), [](const std::string& l) {
            return l.find("Could not update cert. ") != std::string::npos;
        });
        ASSERT_NE(last, ls.rend());
        EXPECT_NE(last->find(c.why), std::string::npos) << *last;
        // The trace: the exception's type and text on the next line.
        ASSERT_NE(last, ls.rbegin());
        // On a reverse iterator std::prev moves towards the end of the log, so it gives the line
        // after the error. The assertion before it rules out that the error is the last line,
        // where there would be nothing to read.
        EXPECT_NE(std::prev(last)->find("::"), std::string::npos) << *std::prev(last);
    }
    set_clock(nullptr);
    EXPECT_EQ(logs.count("INFO", "CERT", "Successfully updated certificate"), 0);
    EXPECT_EQ(lines_with("Certificate checksum does not match"), 0);

    // The same server with a usable chain: installed.
    fs::remove_all(cert_path + ".tmp");
    fs::remove(key_path);
    fs::copy_file(test_pki("server-key.pem"), key_path);
    server.set_certificate(renewed);
    // The refusals leave nothing behind that blocks a later check: with key and folder repaired,
    // the next tick installs the chain and asks for the one restart.
    handler->tick_active();
    EXPECT_EQ(read_file(cert_path), renewed);
    EXPECT_EQ(graceful, 1);
}

TEST(CertificateChainCheck, AcceptsAChainForTheKeyOnlyWithinItsValidity) {
    const std::string chain = read_file(test_pki("server-chain.pem"));
    const std::string key = read_file(test_pki("server-key.pem"));
    // The leaf's own period bounds the check, to the second.
    const auto date = [](const std::string& field) {
        // openssl prints a name, "=" and the date in GMT. The part after "=" is parsed and
        // converted with timegm, as mktime would read it as local time and shift the bounds.
        const std::string text =
            command_output("openssl x509 -noout -" + field + " -in " + test_pki("server.pem"));
        std::tm tm{};
        const auto eq = text.find('=');
        strptime(text.substr(eq + 1).c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
        return static_cast<double>(timegm(&tm));
    };
    const double not_before = date("startdate"), not_after = date("enddate");
    ASSERT_GT(not_after, not_before);
    // Both ends belong to the validity: the chain is accepted at the exact first and last second
    // and refused one second outside either.
    EXPECT_NO_THROW(cert::check_certificate_chain(chain, key, not_before));
    EXPECT_NO_THROW(cert::check_certificate_chain(chain, key, not_after));
    // Blank lines around the chain are allowed, unlike the other text that the refused rows above
    // put there.
    EXPECT_NO_THROW(cert::check_certificate_chain("\r\n" + chain + "\n\n", key, not_before + 1));
    // The leaf alone is enough; its issuer need not be in the file.
    EXPECT_NO_THROW(
        cert::check_certificate_chain(read_file(test_pki("server.pem")), key, not_before));
    EXPECT_THROW(cert::check_certificate_chain(chain, key, not_before - 1),
                 cert::InvalidCertificateError);
    EXPECT_THROW(cert::check_certificate_chain(chain, key, not_after + 1),
                 cert::InvalidCertificateError);
}

// ---- The task ----

// A handler that asks for a retry a number of times, then succeeds.
class RetryingHandler : public TaskHandler {
  public:
    RetryingHandler(EngineBus& bus, int retries) : TaskHandler(bus), retries_(retries) {}
    void tick_active() override {
        ++ticks;
        // The tick is counted before it can throw, so failed ones count too. With retries at 5,
        // ticks 1 to 5 throw and the sixth returns.
        if (retries_-- > 0) throw TaskRetry("network outage");
    }
    // Atomic because the task ticks while the test thread polls this count.
    std::atomic<int> ticks{0};

  private:
    int retries_;
};

TEST(CertificateSchedules, FollowTheSettings) {
    struct Case {
        const char* what;
        std::int64_t interval, retry, jitter;
    };
    const Case cases[] = {{"defaults", 604800, 1800, 600}, {"configured", 86400, 60, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalConfig cfg;
        cfg.cert_update_interval = c.interval;
        cfg.retry_connection_interval = c.retry;
        cfg.cert_update_jitter = c.jitter;
        set_local_config_for_tests(cfg);
        const auto main = cert::cert_update_schedule();
        const auto retry = cert::cert_retry_schedule();
        // The jitter is drawn at random, so the bounds are tried on many draws; a single one could
        // fall inside them by luck.
        for (int draw = 0; draw < 50; ++draw) {
            // The argument selects the delay: 0 is the wait before the first check, 1 the regular
            // period.
            EXPECT_EQ(main(0), 15);  // no jitter
            EXPECT_EQ(main(1), c.interval);
            for (int a = 1; a <= 8; ++a) {
                // The delay doubles with each failed attempt. With the defaults it runs 1800,
                // 3600, 7200, 14400 and reaches the cap of 28800 at the fifth; with 60 the eighth
                // attempt is still at 7680.
                const double base = static_cast<double>(c.retry) * (1 << (a - 1));
                const double d = retry(a);
                // At the cap the delay is exact, with no jitter added.
                if (base >= 28800) {
                    EXPECT_EQ(d, 28800) << a;
                } else {
                    EXPECT_GE(d, base) << a;
                    // The jitter stays below its setting. The tiny addition lets a delay equal to
                    // the cap pass this strict comparison.
                    EXPECT_LT(d, std::min(base + c.jitter, 28800.0 + 1e-9)) << a;
                    EXPECT_LE(d, 28800) << a;
                }
            }
        }
    }
    set_local_config_for_tests(std::nullopt);
}

TEST(CertificateTask, FirstCheckAfterFifteenSecondsThenRetriesBackOffThenThePeriod) {
    set_local_config_for_tests(LocalConfig{});
    // The first number is the wall time, the second the monotonic time that the delays are
    // measured in. Neither moves until the test advances it, so a week passes at once.
    auto clock = std::make_shared<RecordingClock>(1'700'000'000.0, 1000.0);
    set_clock(clock);
    {
        LogCapture logs;
        EngineBus bus;
        // Five failures are just enough to climb from the first retry delay to the cap, and the
        // sixth tick shows the way back.
        auto handler = std::make_shared<RetryingHandler>(bus, 5);
        auto task = cert::make_certificate_task(bus, handler);
        EXPECT_EQ(task->name(), "CERT");
        task->subscribe();
        bus.start();
        // The clock records each wait the task asks for, so n recorded waits mean that the task
        // has reached its nth sleep.
        const auto sleeping = [&](size_t n) {
            return eventually([&] { return clock->waits("CERT").size() >= n; });
        };
        // Each round waits for the task to sleep, moves the clock by just that delay and waits for
        // the tick. Advancing before the sleep is recorded would read the length of the wait
        // before it.
        for (int n = 1; n <= 6; ++n) {
            ASSERT_TRUE(sleeping(static_cast<size_t>(n)));
            clock->advance(clock->waits("CERT").back().seconds);
            ASSERT_TRUE(eventually([&] { return handler->ticks.load() >= n; }));
        }
        ASSERT_TRUE(sleeping(7));
        const auto waits = clock->wait_seconds("CERT");
        ASSERT_EQ(waits.size(), 7u);
        EXPECT_EQ(waits[0], 15);
        // After failure i + 1 the wait is 1800 doubled i times, plus less than 600 of jitter.
        const double bases[] = {1800, 3600, 7200, 14400};
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(waits[1 + i], bases[i]) << i;
            EXPECT_LT(waits[1 + i], bases[i] + 600) << i;
        }
        // The fifth failure gives 1800 * 16 = 28800, which is the cap, so the value is exact.
        EXPECT_EQ(waits[5], 28800);
        EXPECT_EQ(waits[6], 604800);  // a successful tick returns to the weekly period
        // The task is stopped while its clock is still installed; the real clock comes back after
        // bus and handler are gone.
        bus.exit();
    }
    set_clock(nullptr);
    set_local_config_for_tests(std::nullopt);
}

TEST_F(UpdaterTest, RedirectsAreFollowed) {
    // The first answer only points elsewhere, and the chain comes from the second address. The
    // updater judges that final answer, not the 302.
    server.script({.path = kCertPath,
                   .status = 302,
                   .headers = {{"Location", server.base_url() + "/cert/current.pem"}}});
    server.script({.path = "/cert/current.pem", .body = renewed});
    handler->tick_active();
    EXPECT_EQ(read_file(cert_path), renewed);
    EXPECT_EQ(graceful, 1);
    const auto followed = server.requests_to("/cert/current.pem", "GET");
    ASSERT_EQ(followed.size(), 1u);
    // The validator goes along to the new address too, so a redirected server can also answer "not
    // modified".
    EXPECT_EQ(followed[0].header("If-None-Match"), "\"\"");
}

// Offline, the task's ticks ask for retries without any request; when the network is back the
// check runs at once, and a current certificate returns the task to its long period.
TEST_F(UpdaterTest, TaskWaitsOfflineAndChecksAsSoonAsTheNetworkIsBack) {
    write_file(cert_path, renewed);
    db::set_object("cert.txt", md5_of(cert_path));
    server.set_certificate(renewed);
    auto clock = std::make_shared<RecordingClock>(static_cast<double>(std::time(nullptr)), 1000.0);
    set_clock(clock);
    // The task takes over the handler, and the fixture's pointer is empty from here on.
    auto task =
        cert::make_certificate_task(bus, std::shared_ptr<cert::Certificate>(std::move(handler)));
    task->subscribe();
    bus.start();
    const auto sleeping = [&](size_t n) {
        return eventually([&] { return clock->waits("CERT").size() >= n; });
    };
    // The task has to be in its first sleep before the network goes away, so that the tick after
    // 15 seconds already finds it passive.
    ASSERT_TRUE(sleeping(1));
    bus.publish("pause");
    clock->advance(15);
    ASSERT_TRUE(sleeping(2));
    const double retry = clock->wait_seconds("CERT")[1];
    // This is the first retry: 1800 plus less than 600 of jitter.
    EXPECT_GE(retry, 1800);
    EXPECT_LT(retry, 2400);
    EXPECT_TRUE(server.requests().empty());

    bus.publish("resume");  // no time passes: the check runs because the network is back
    // The third wait starts when the check is over, so the request and its log line can be read
    // without a race.
    ASSERT_TRUE(sleeping(3));
    EXPECT_EQ(server.requests_to(kCertPath).size(), 1u);
    EXPECT_TRUE(logs.has("INFO", "CERT", "Certificate is up to date"));
    EXPECT_EQ(clock->wait_seconds("CERT")[2], 604800);
    EXPECT_EQ(graceful, 0);
    bus.exit();
}

// The whole road of a renewal: the CERT task's tick installs the chain and publishes "graceful",
// on which the supervisor restarts the web server, which then presents the new certificate to a
// real TLS client.
TEST_F(UpdaterTest, RestartedServerPresentsTheRenewedCertificate) {
    // The installed certificate: the same key, another certificate of the test CA.
    TempDir work;
    const std::string ext = (work / "ext").string(), csr = (work / "a.csr").string(),
                      first = (work / "first.pem").string();
    write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Two commands make a second certificate for the same key: a signing request, then its
    // signature by the test CA. The subject and serial number differ, and with them the
    // fingerprint. The second runs only if the first succeeded, so a result of 0 covers both.
    ASSERT_EQ(std::system(("openssl req -new -key " + key_path +
                           " -subj /CN=localhost/O=First -out " + csr + " 2>/dev/null && " +
                           "openssl x509 -req -in " + csr + " -CA " + test_pki("ca.pem") +
                           " -CAkey " + test_pki("ca-key.pem") + " -set_serial 4242 -days 30 " +
                           "-extfile " + ext + " -out " + first + " 2>/dev/null")
                              .c_str()),
              0);
    write_file(cert_path, read_file(first) + read_file(test_pki("ca.pem")));
    // The recorded checksum is that of the first chain, so the server sends the renewed one in
    // full instead of a 304.
    db::set_object("cert.txt", md5_of(cert_path));
    // If both certificates had the same fingerprint, the checks below would pass without any
    // restart.
    ASSERT_NE(fingerprint_of_file(first), fingerprint_of_file(test_pki("server.pem")));

    // Real time on the wall (certificates are checked against it), a frozen monotonic clock for
    // the task's delays.
    auto clock = std::make_shared<RecordingClock>(static_cast<double>(std::time(nullptr)), 1000.0);
    set_clock(clock);

    WebServer web(bus);
    ServerConfig cfg;
    // Port 0 lets the system choose a free port, which is known once the server has started.
    cfg.port = 0;
    cfg.ssl_certificate = cert_path;
    cfg.ssl_private_key = key_path;
    web.configure(cfg);
    web.mount(std::make_shared<WebApp>(WebApp{"/quillet", {}, {}, {}}));
    web.subscribe();
    ServerSupervisor supervisor(bus, web);
    supervisor.subscribe();
    auto handler_ptr = std::shared_ptr<cert::Certificate>(std::move(handler));
    auto task = cert::make_certificate_task(bus, handler_ptr);
    task->subscribe();
    server.set_certificate(renewed);

    bus.start();
    const int port = web.bound_port();
    cfg.port = port;  // the restart keeps the address
    web.configure(cfg);
    // Shows that the first certificate is really in use, so the change seen later comes from the
    // restart.
    EXPECT_EQ(served_fingerprint(port), fingerprint_of_file(first));

    ASSERT_TRUE(eventually([&] { return !clock->waits("CERT").empty(); }));
    // Ends the start delay of 15 seconds. The wait above makes sure the task is already sleeping
    // on it.
    clock->advance(15);
    ASSERT_TRUE(eventually([&] { return graceful.load() == 1; }));
    // The counter can rise while the tick is still running; the second recorded wait shows that
    // the tick has ended.
    ASSERT_TRUE(eventually([&] { return clock->waits("CERT").size() >= 2; }));
    EXPECT_EQ(read_file(cert_path), renewed);
    // The file alone proves little, as a running server may keep the certificate it loaded. A new
    // TLS connection shows what clients get.
    EXPECT_EQ(served_fingerprint(port), fingerprint_of_file(test_pki("server.pem")));
    EXPECT_EQ(lines_with("Gracefully restarting HTTP server"), 1);
    // The renewal counts as a successful check, so the next one is a full period away.
    EXPECT_EQ(clock->wait_seconds("CERT").back(), 604800);
    bus.exit();
}

}  // namespace
