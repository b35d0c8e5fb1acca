// The signed-domain check against the fake file server over real TLS, with a real SQLite file, a
// fake clock and keys made in the test.
#include "validator/domain_signature.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "engine/bus.hpp"
#include "fake_server.hpp"
#include "log/log.hpp"
#include "support/fake_clock.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"
#include "util/json_text.hpp"

using namespace quillet;
using namespace quillet::validator;
using quillet::testing::FakeClock;
using quillet::testing::FakeFileServer;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::test_pki;

namespace {

using quillet::testing::raw_exec;

// The primary address is asked for the revision as a query parameter, while the fallback address
// is a static file whose name carries the bare lower-cased host. The port and user part of an
// origin do not show up in that name, so several origins can share the one file.
constexpr const char* kPrimaryPath = "/rest/public/1.0/workgroup/signature";
constexpr const char* kFallbackPath = "/quillet/signatures/localhost.1.json";
constexpr const char* kOrigin = "https://localhost";
// A whole number of seconds, so that expirations computed from it can be spelled out in expected
// log lines: 1700000000 + 86400 gives the 1700086400 that many of them contain.
constexpr double kNow = 1'700'000'000.0;

// The pair is made on the first call and then kept for the whole process, so a checker built with
// this public key accepts documents signed anywhere else in the tests. A fresh pair per call would
// make the signatures fail to match.
const DomainKeyPair& signing_pair() {
    static const DomainKeyPair p = generate_domain_key_pair();
    return p;
}
// A second, unrelated pair. A document signed with it is well formed in every way except that the
// checker's public key does not verify it.
const DomainKeyPair& other_pair() {
    static const DomainKeyPair p = generate_domain_key_pair();
    return p;
}

// Builds the signed part of a record. The order of the three keys matters, because the signature
// covers the text in document order. The expiration counts from kNow and not from the fake clock's
// present time, so a test that has advanced the clock must add the elapsed seconds itself.
OrderedJson subject(const std::string& url, const std::string& access = "",
                    std::int64_t expires_in = 86400) {
    OrderedJson s = OrderedJson::object();
    s["url"] = url;
    s["accessUrl"] = access;
    s["expiration"] = static_cast<std::int64_t>(kNow) + expires_in;
    return s;
}

// Returns the complete document as a server would send it, with "signature" and "subject" side by
// side. The default key is the one that make() gives the checker, so passing another pair is what
// turns the document into a forgery.
std::string signed_doc(const OrderedJson& subj, const DomainKeyPair& key = signing_pair()) {
    return signed_document(DomainPrivateKey(key.private_pem), subj).dump();
}

// A TCP port on 127.0.0.1 on which nothing listens.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one. The
    // socket never listens, and once it is closed a connection to that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The length is both input and output: getsockname needs the buffer size here and overwrites
    // it. The call is what reveals the port that the kernel chose during bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// An HTTPS server that answers every request with 200, its headers and then one byte of body
// every half second, without end: a host that keeps a download alive and never finishes it (the
// pace is above any low-speed limit of the client).
class DrippingServer {
  public:
    DrippingServer()
        : server_(test_pki("server-chain.pem").c_str(), test_pki("server-key.pem").c_str()) {
        // The pattern matches any path, so the same server can stand in for the primary or the
        // fallback address. The count goes up before the body begins, which lets a test take
        // requests() == 1 as the sign that a download is under way.
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            // The library calls this provider again and again for as long as it returns true. It
            // never reports the body as finished, so the response ends when the client goes away
            // or the server is being destroyed.
            res.set_chunked_content_provider(
                "application/json", [this](std::size_t, httplib::DataSink& sink) {
                    // A failed write means that the client has closed the connection; returning
                    // false then frees the worker thread instead of dripping into a dead socket.
                    if (!sink.write("{", 1)) return false;
                    std::unique_lock l(m_);
                    // The wait doubles as the pace and as the stop signal. Normally it runs out
                    // after half a second with stopping_ still false and the next byte follows;
                    // when the destructor sets the flag, it wakes at once.
                    cv_.wait_for(l, std::chrono::milliseconds(500), [this] { return stopping_; });
                    return !stopping_;
                });
        });
        // Binding happens here and not on the thread, so the port is known by the time the
        // constructor returns and can be handed to make().
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] {
            // A write to a connection the client closed fails instead of ending the process.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            // The mask belongs to the calling thread and is inherited by threads started from it,
            // so it has to be set before the server begins to listen and starts its workers.
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            server_.listen_after_bind();
        });
        // stop() works only once the accept loop runs.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is set under the mutex, so a provider that is just about to wait cannot miss it.
    // Notifying before stop() lets running responses end straight away, and the join then makes
    // sure that no thread still uses the members when they are destroyed.
    ~DrippingServer() {
        {
            std::lock_guard g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

  private:
    httplib::SSLServer server_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    // Atomic because the server's worker threads increase it while the test thread polls it.
    std::atomic<int> requests_{0};
    int port_ = 0;
    std::thread thread_;
};

// Gives each test its own database file, log folder, fake clock, event bus and file server. Tests
// script the server's answers, build a checker with make(), and judge the outcome from the return
// value, the stored row, the recorded requests and the log file.
class DomainSignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        // Starts from a default configuration, so that neither an allowed list nor the CAU rule is
        // left over from elsewhere. Tests that need them call set_config().
        set_local_config_for_tests(LocalConfig{});
        set_clock(clock);
        // The lowest level is logged because some expected lines are INFO, and the assertions read
        // them back from the file in this folder.
        log::init(log::DEBUG, {.folder = logs.str(), .capture_stderr = false});
        db::reset_for_tests((dir / "broval_edit.db").string());
        db::create();
        server = std::make_unique<FakeFileServer>(quillet::testing::FakeFileServerOptions{
            .cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")});
        server->start();
    }
    void TearDown() override {
        // The checker goes first, while the server, database, log and clock that it works with are
        // still in place. Taking any of those away earlier would pull them from under a check or
        // download that has not ended yet.
        checker.reset();
        server->stop();
        db::reset_for_tests();
        log::shutdown();
        set_clock(nullptr);
        set_local_config_for_tests(std::nullopt);
    }

    // The check, with its primary address on the fake server (or `primary_port`) and the update
    // server's static files on the fake server too.
    DomainSignature& make(std::optional<int> primary_port = std::nullopt, std::int64_t revision = 1,
                          std::optional<int> fallback_port = std::nullopt) {
        // By default both addresses lead to the same fake server and are told apart by path alone.
        // Passing a port moves just one of them, for example to a closed port or to a dripping
        // server. A second call replaces the checker, so a reference returned earlier must not be
        // used after it.
        checker = std::make_unique<DomainSignature>(
            bus, "localhost:" + std::to_string(fallback_port.value_or(server->port())),
            DomainSignatureOptions{.public_key_pem = signing_pair().public_pem,
                                   .revision = revision,
                                   .primary_port = primary_port.value_or(server->port())});
        return *checker;
    }
    void serve_primary(const std::string& body, int status = 200) {
        // A path without a script answers 404, which is why tests that want "not found" simply
        // leave this out. Calling it again later in a test changes the answer for the downloads
        // that follow, and the retry tests depend on that.
        server->script({.path = kPrimaryPath, .status = status, .body = body});
    }
    void serve_fallback(const std::string& body, int status = 200) {
        server->script({.path = kFallbackPath, .status = status, .body = body});
    }
    // Replaces the whole configuration, so an argument left out returns to its default instead of
    // keeping the earlier value. It can be called after make(), since the checker consults the
    // configuration during each check.
    void set_config(bool cau_check, std::optional<std::vector<std::string>> domains = {}) {
        LocalConfig cfg;
        cfg.domain_cau_check = cau_check;
        cfg.domains = std::move(domains);
        set_local_config_for_tests(cfg);
    }
    // Writes a correctly signed row straight into the database without passing through the
    // checker. Nothing is judged here, so a test can store a record that is about to expire or
    // that lists other hosts, and see what the check makes of it.
    void store(const OrderedJson& subj, std::int64_t revision = 1,
               const std::string& origin = kOrigin) {
        db::add_domain(revision, sign_subject(DomainPrivateKey(signing_pair().private_pem), subj),
                       json_text(subj), origin);
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        // The file is read afresh on each call and holds everything since SetUp. A line logged
        // early in a test therefore still matches later on, and a test that cares about repetition
        // has to count lines.
        std::istringstream in(read_file(logs / "error.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // True when a line at `level` with context tag UTIL ends with `message`.
    bool logged(const std::string& level, const std::string& message) const {
        const std::string tail = std::string("UTIL  ") + message;
        // All conditions must hold for the same line. The length is compared first because the
        // subtraction further down is unsigned and would wrap around for a line shorter than the
        // message. Since just the end has to match, a short message such as "subject" accepts any
        // line with that ending.
        for (const auto& l : log_lines())
            if (l.rfind(level + " ", 0) == 0 && l.size() >= message.size() &&
                l.find(message) != std::string::npos && l.find(" UTIL ") != std::string::npos &&
                l.compare(l.size() - message.size(), message.size(), message) == 0)
                return true;
        return false;
    }
    std::string log_dump() const { return read_file(logs / "error.log"); }
    std::size_t primary_requests() const { return server->requests_to(kPrimaryPath).size(); }
    // Whether the download of kOrigin's record has ended without a record.
    bool download_failed() const {
        return logged(
            "WARNING",
            "Domain signature of 'https://localhost' is not fetched again for 60 seconds");
    }
    std::size_t fallback_requests() const { return server->requests_to(kFallbackPath).size(); }

    // Starts at kNow and moves only when a test advances it, so time limits, retry delays and
    // expirations are exact and cost no real waiting.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
    TempDir dir;
    TempDir logs;
    // Declared before the checker that is built on it, so that it is destroyed after the checker.
    EngineBus bus;
    std::unique_ptr<FakeFileServer> server;
    std::unique_ptr<DomainSignature> checker;
};

}  // namespace

// ---- Downloading, verifying and storing ----

TEST_F(DomainSignatureTest, PrimaryDocumentIsVerifiedStoredAndThenUsedWithoutNetwork) {
    auto& ds = make();
    const auto subj = subject("localhost", "files.localhost");
    const std::string doc = signed_doc(subj);
    serve_primary(doc);

    // The first argument selects whose record is used and the second names the host that is judged
    // against it. Here they are the same; other tests keep them apart to judge a host against
    // another origin's record.
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    const auto reqs = server->requests_to(kPrimaryPath);
    ASSERT_EQ(reqs.size(), 1u);
    // The revision given to make() travels in the query.
    EXPECT_EQ(reqs[0].query, "revision=1");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("Connection"), "Close");
    EXPECT_EQ(reqs[0].header("User-Agent").rfind("Broval/", 0), 0u);
    // The fake server gives an empty string for a header that was not sent, so this shows that the
    // request for a signature carries no credentials.
    EXPECT_EQ(reqs[0].header("Authorization"), "");
    EXPECT_EQ(fallback_requests(), 0u);
    EXPECT_TRUE(logged("INFO",
                       "Accepting 'localhost' domain signature: {'url': 'localhost', "
                       "'accessUrl': 'files.localhost', 'expiration': 1700086400}"))
        << log_dump();

    const auto row = db::get_domain(kOrigin);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->revision, 1);
    // The signature is kept exactly as received, and the subject in the text form that json_text
    // gives it. Both are needed to verify the row again later without the network.
    EXPECT_EQ(row->signature, OrderedJson::parse(doc)["signature"].get<std::string>());
    EXPECT_EQ(row->subject, json_text(subj));

    // Stored and valid: no new download, and the edit path (no fetch) passes too.
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    // Without a first argument the second serves as both the record's origin and the judged host.
    // The last argument forbids a download, so this passes only because the record is already
    // there.
    EXPECT_TRUE(ds.validate(std::nullopt, kOrigin, false, false));
    EXPECT_EQ(primary_requests(), 1u);
}

TEST_F(DomainSignatureTest, OriginHostIsLowerCasedWithoutUserPartOrPort) {
    auto& ds = make();
    // The subject has to list the host together with its port, as the judged origin does, although
    // the file is looked up by the bare lower-cased name. Only the fallback is scripted, so the
    // check passes through a 404 first.
    serve_fallback(signed_doc(subject("LocalHost:8443")));
    EXPECT_TRUE(ds.validate("https://u@LocalHost:8443", "https://LocalHost:8443"));
    const auto reqs = server->requests_to(kPrimaryPath);
    ASSERT_EQ(reqs.size(), 1u);
    // The origin names port 8443, yet the request arrives at the fake server, because the
    // primary_port option decides where the primary address is contacted.
    EXPECT_EQ(reqs[0].header("Host"), "localhost:" + std::to_string(server->port()));
    EXPECT_EQ(fallback_requests(), 1u);
    // The row is keyed by the origin as it was given, with user part, letter case and port. Two
    // spellings of one host therefore have separate records.
    EXPECT_TRUE(db::get_domain("https://u@LocalHost:8443"));
}

struct NotFoundCase {
    int status;
};
class PrimaryNotFound : public DomainSignatureTest, public ::testing::WithParamInterface<int> {};

TEST_P(PrimaryNotFound, FallbackFileIsTried) {
    auto& ds = make();
    const int status = GetParam();
    // These statuses mean that the host has no record to offer, so the fallback is worth asking. A
    // 302 belongs to them: the redirect is treated as an answer and is not followed.
    serve_primary("no", status);
    serve_fallback(signed_doc(subject("localhost")));
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(fallback_requests(), 1u);
    EXPECT_TRUE(db::get_domain(kOrigin));
    const std::string primary =
        "https://localhost:" + std::to_string(server->port()) + kPrimaryPath + "?revision=1";
    EXPECT_TRUE(logged("WARNING", "Did not find domain signature at '" + primary +
                                      "': Server responded with " + std::to_string(status) +
                                      " status code"))
        << log_dump();
}

INSTANTIATE_TEST_SUITE_P(Statuses, PrimaryNotFound,
                         ::testing::Values(302, 400, 401, 403, 404, 410));

TEST_F(DomainSignatureTest, PrimaryServerErrorStopsWithoutTheFallback) {
    auto& ds = make();
    // A 500 says nothing about whether a record exists, so the check ends there. The valid
    // fallback document is served on purpose: if it were asked for, the check would wrongly pass
    // and the test would notice.
    serve_primary("oops", 500);
    serve_fallback(signed_doc(subject("localhost")));
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(fallback_requests(), 0u);
    EXPECT_FALSE(db::get_domain(kOrigin));
    const std::string primary =
        "https://localhost:" + std::to_string(server->port()) + kPrimaryPath + "?revision=1";
    EXPECT_TRUE(logged("WARNING", "Failed to fetch data from '" + primary +
                                      "': Server responded with 500 error code"))
        << log_dump();
    EXPECT_TRUE(logged("ERROR", "Rejecting untrusted domain: 'localhost'"));
}

TEST_F(DomainSignatureTest, RefusedPrimaryConnectionStopsWithoutTheFallback) {
    // The fallback holds a valid record here too, so a true result would show that a refused
    // connection had been mistaken for "not found".
    auto& ds = make(closed_port());
    serve_fallback(signed_doc(subject("localhost")));
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(fallback_requests(), 0u);
    EXPECT_FALSE(db::get_domain(kOrigin));
    bool failed = false;
    // Matches the start of the line and the fixed part of the message, leaving out the closed port
    // and the wording of the connection error, which the test does not know in advance.
    for (const auto& l : log_lines())
        failed |= l.find("WARNING") == 0 &&
                  l.find("Failed to fetch data from 'https://localhost:") != std::string::npos;
    EXPECT_TRUE(failed) << log_dump();
}

TEST_F(DomainSignatureTest, NotFoundEverywhereIsUntrusted) {
    auto& ds = make();
    // Nothing is scripted, so both addresses answer 404, and each of them is asked exactly once
    // within the check.
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(primary_requests(), 1u);
    EXPECT_EQ(fallback_requests(), 1u);
    EXPECT_TRUE(logged("ERROR", "Rejecting untrusted domain: 'localhost'"));
}

TEST_F(DomainSignatureTest, MalformedOriginsAreUntrustedAndNothingIsStored) {
    auto& ds = make();
    // A valid record for "localhost" on both addresses: no malformed origin may end up with it.
    serve_primary(signed_doc(subject("localhost")));
    serve_fallback(signed_doc(subject("localhost")));
    struct Case {
        std::string origin;
        std::string host;  // as the rejection names it
    };
    // Far longer than a DNS name may be, so it has to be turned down as a host name and not looked
    // up.
    const std::string long_host(3000, 'a');
    for (const auto& c :
         {Case{"https://[::1]:8443", "[::1]:8443"}, Case{"https://local%68ost", "local%68ost"},
          Case{"https://" + long_host, long_host}, Case{"", ""},
          Case{"https://local host", "local host"}}) {
        // Each origin is close to something usable. For instance, %68 is the escape for "h", so a
        // checker that decoded the host would turn local%68ost into localhost, find the valid
        // record served above and accept it.
        EXPECT_FALSE(ds.validate(c.origin, c.origin)) << c.origin;
        EXPECT_FALSE(db::get_domain(c.origin)) << c.origin;
        EXPECT_TRUE(logged("ERROR", "Rejecting untrusted domain: '" + c.host + "'")) << c.origin;
    }
    // Only the IPv6 literal was tried (and could not be reached); the others are not host names.
    EXPECT_EQ(server->requests().size(), 0u);
    EXPECT_TRUE(
        logged("WARNING", "Domain signature is not fetched for the origin host 'local%68ost'"));
}

// ---- Bad documents: every one answers false with its log line and stores nothing ----

struct BadDocCase {
    // Becomes the suffix of the test name, so it must be unique within the list and made of
    // letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the list cannot capture anything. The body is
    // built while the test runs, not when the list is set up.
    std::string (*body)();
    const char* level;
    const char* message;  // the end of the expected line; "%P" stands for the primary address
};

std::string primary_marker() {
    return "%P";
}

class BadDocument : public DomainSignatureTest, public ::testing::WithParamInterface<BadDocCase> {};

TEST_P(BadDocument, IsRefusedAndNotStored) {
    const auto& c = GetParam();
    auto& ds = make();
    serve_primary(c.body());
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_FALSE(db::get_domain(kOrigin));
    std::string message = c.message;
    const std::string primary =
        "https://localhost:" + std::to_string(server->port()) + kPrimaryPath + "?revision=1";
    // The primary address contains the port that the fake server picked at run time, so the table
    // cannot spell it out. The marker is two characters long, which is the 2 replaced here;
    // messages without it stay as they are.
    if (const auto p = message.find(primary_marker()); p != std::string::npos)
        message.replace(p, 2, primary);
    EXPECT_TRUE(logged(c.level, message)) << message << "\n" << log_dump();
}

// Puts any signature next to any subject without signing, for documents whose two halves are meant
// not to fit together.
std::string with_signature(const OrderedJson& subj, const std::string& signature) {
    OrderedJson d = OrderedJson::object();
    d["signature"] = signature;
    d["subject"] = subj;
    return d.dump();
}

// The cases run from text that cannot be parsed, through a wrong shape and an unusable signature,
// to signed documents with unacceptable content. "too_deep" is valid JSON, but its 200 nested
// arrays are refused like a syntax error. "QQ" lacks the padding that Base64 requires and gets its
// own message. "expired" ends 5 seconds after kNow, while a record must last at least 10 more
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDocument,
    ::testing::Values(
        BadDocCase{"not_json", [] { return std::string("<html>portal</html>"); }, "WARNING",
                   "Failed to parse response data from '%P'"},
        BadDocCase{"too_deep", [] { return std::string(200, '[') + std::string(200, ']'); },
                   "WARNING", "Failed to parse response data from '%P'"},
        BadDocCase{"not_an_object", [] { return std::string("[1, 2]"); }, "WARNING",
                   "Invalid domain signature value for '%P'"},
        BadDocCase{"no_signature",
                   [] { return R"({"subject": )" + subject("localhost").dump() + "}"; }, "WARNING",
                   "Invalid domain signature value for '%P'"},
        BadDocCase{"no_subject", [] { return std::string(R"({"signature": "QUJD"})"); }, "WARNING",
                   "Invalid domain signature value for '%P'"},
        BadDocCase{
            "signature_not_base64",
            [] { return with_signature(subject("localhost"), "!!!! ????"); }, "WARNING",
            R"(Domain signature is invalid for '{"url":"localhost","accessUrl":"","expiration":1700086400}' subject)"},
        BadDocCase{"signature_not_der",
                   [] { return with_signature(subject("localhost"), "aGVsbG8gd29ybGQh"); },
                   "WARNING", "subject"},
        BadDocCase{"signature_wrongly_padded",
                   [] { return with_signature(subject("localhost"), "QQ"); }, "WARNING",
                   "Validation of 'https://localhost' domain failed: Incorrect padding"},
        BadDocCase{"signature_not_text",
                   [] {
                       OrderedJson d = OrderedJson::parse(signed_doc(subject("localhost")));
                       // Both keys are present, so the document passes the check of its shape. The
                       // number is noticed when the signature is needed as text, which is why the
                       // expected line reports a failed validation and not an invalid value.
                       d["signature"] = 12;
                       return d.dump();
                   },
                   "WARNING",
                   "Validation of 'https://localhost' domain failed: the signature is not text"},
        BadDocCase{
            "another_key", [] { return signed_doc(subject("localhost"), other_pair()); }, "WARNING",
            R"(Domain signature is invalid for '{"url":"localhost","accessUrl":"","expiration":1700086400}' subject)"},
        BadDocCase{"expired", [] { return signed_doc(subject("localhost", "", 5)); }, "INFO",
                   "Domain signature is expired"},
        BadDocCase{
            "reordered_keys",
            [] {
                // Reuses a genuine signature over the same three values in another order.
                // Verification works on the text as ordered in the document, so a reader that
                // sorted or rearranged the keys would break valid records and could accept this
                // one.
                const auto signed_one = OrderedJson::parse(signed_doc(subject("localhost")));
                OrderedJson reordered = OrderedJson::object();
                reordered["expiration"] = signed_one["subject"]["expiration"];
                reordered["url"] = "localhost";
                reordered["accessUrl"] = "";
                return with_signature(reordered, signed_one["signature"]);
            },
            "WARNING",
            R"(Domain signature is invalid for '{"expiration":1700086400,"url":"localhost","accessUrl":""}' subject)"},
        BadDocCase{
            "altered_subject",
            [] {
                auto d = OrderedJson::parse(signed_doc(subject("localhost")));
                // One letter is changed after signing, which leaves the rest of the document and
                // the signature intact.
                d["subject"]["url"] = "localhosu";
                return d.dump();
            },
            "WARNING",
            R"(Domain signature is invalid for '{"url":"localhosu","accessUrl":"","expiration":1700086400}' subject)"},
        BadDocCase{"missing_expiration",
                   [] {
                       // Signed with the right key, so the missing field is the one thing wrong
                       // with the document.
                       OrderedJson s = OrderedJson::object();
                       s["url"] = "localhost";
                       s["accessUrl"] = "";
                       return signed_doc(s);
                   },
                   "WARNING", "Domain signature is missing at least one of mandatory fields"},
        BadDocCase{"empty_hosts", [] { return signed_doc(subject("", "")); }, "WARNING",
                   "Domain signature is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DomainSignatureTest, HostNotListedInAVerifiedDocumentIsStoredButRefused) {
    // The record itself verified, so it is kept for the hosts it does list.
    auto& ds = make();
    // The record is correctly signed and unexpired but lists another host. Verifying a record and
    // judging a host are separate steps, and only the second fails here.
    serve_primary(signed_doc(subject("elsewhere.test")));
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_TRUE(db::get_domain(kOrigin));
}

// ---- Stored records ----

struct StoredCase {
    const char* name;
    const char* url;
    const char* access;
    // With the rule switched on, a host listed only under accessUrl is refused when cau is false,
    // and one listed only under url is refused when cau is true. A host listed under both passes
    // with cau true. With the rule off, the cases below ignore the difference.
    bool cau_check;
    std::optional<bool> cau;
    bool expected;
    const char* level;  // expected log line, or null for none
    const char* message;
};

class StoredRecord : public DomainSignatureTest,
                     public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredRecord, IsJudgedWithoutNetwork) {
    const auto& c = GetParam();
    set_config(c.cau_check);
    auto& ds = make();
    store(subject(c.url, c.access));
    EXPECT_EQ(ds.validate(kOrigin, kOrigin, c.cau), c.expected);
    // A stored record that verifies settles the question even when the answer is no. A refused
    // host must cause neither a download nor the loss of the row, because the record stays valid
    // for the hosts that it lists.
    EXPECT_EQ(server->requests().size(), 0u);
    EXPECT_TRUE(db::get_domain(kOrigin));
    if (c.level) {
        EXPECT_TRUE(logged(c.level, c.message)) << log_dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredRecord,
    ::testing::Values(
        StoredCase{"listed_under_url", "localhost", "", false, std::nullopt, true, nullptr, ""},
        StoredCase{"listed_under_access_url", "", "localhost", false, std::nullopt, true, nullptr,
                   ""},
        StoredCase{"not_listed", "a.test", "b.test", false, std::nullopt, false, "ERROR",
                   "Rejecting domain that is not included in the signature subject: 'localhost'"},
        StoredCase{"access_only_cau_false_check_on", "", "localhost", true, false, false, "WARNING",
                   "Domain signature CAU is forbidden"},
        StoredCase{"access_only_cau_false_check_off", "", "localhost", false, false, true, nullptr,
                   ""},
        StoredCase{"url_only_cau_true_check_on", "localhost", "", true, true, false, "WARNING",
                   "Domain signature CAU is required"},
        StoredCase{"url_cau_false_check_on", "localhost", "", true, false, true, nullptr, ""},
        StoredCase{"both_cau_true_check_on", "localhost", "localhost", true, true, true, nullptr,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidStoredCase {
    const char* name;
    std::int64_t revision;
    std::int64_t expires_in;
    // When set, this text is stored next to a signature made over a different one, so the row no
    // longer verifies.
    const char* subject_text;  // null: the signed subject's own text
};

class InvalidStored : public DomainSignatureTest,
                      public ::testing::WithParamInterface<InvalidStoredCase> {};

TEST_P(InvalidStored, IsDeletedAndFetchedAgainOnlyWhenAllowed) {
    const auto& c = GetParam();
    auto& ds = make();
    // A lambda because the row is needed twice: the first check deletes it, and the second part of
    // the test must start from the same invalid row.
    const auto write_row = [&] {
        const auto subj = subject("localhost", "", c.expires_in);
        db::add_domain(c.revision, sign_subject(DomainPrivateKey(signing_pair().private_pem), subj),
                       c.subject_text ? c.subject_text : json_text(subj), kOrigin);
    };
    write_row();
    serve_primary(signed_doc(subject("localhost")));

    // The edit path never downloads.
    EXPECT_FALSE(ds.validate(std::nullopt, kOrigin, false, false));
    EXPECT_FALSE(db::get_domain(kOrigin));
    EXPECT_EQ(primary_requests(), 0u);

    write_row();
    // The clock has not moved since the refusal above, so this also shows that a check which was
    // not allowed to download starts no retry delay.
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(primary_requests(), 1u);
    const auto row = db::get_domain(kOrigin);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->revision, 1);
    EXPECT_EQ(row->subject, json_text(subject("localhost")));
}

// "expired" uses 9 seconds: the check asks whether now + 10 is past the expiration, and kNow + 10
// is past kNow + 9. "other_revision" is properly signed but stored as revision 2, while the
// checker works with revision 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidStored,
    ::testing::Values(InvalidStoredCase{"expired", 1, 9, nullptr},
                      InvalidStoredCase{"other_revision", 2, 86400, nullptr},
                      InvalidStoredCase{"subject_not_json", 1, 86400, "{not json"},
                      InvalidStoredCase{"subject_empty", 1, 86400, "{}"},
                      InvalidStoredCase{
                          "subject_altered", 1, 86400,
                          R"({"url": "localhost", "accessUrl": "x", "expiration": 1700086400})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DomainSignatureTest, AllowedListIsCheckedBeforeAnyLookup) {
    auto& ds = make();
    store(subject("localhost"));
    set_config(false, std::vector<std::string>{"files.example.test"});
    // The stored record would be accepted, so the refusal comes from the list alone.
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_TRUE(logged("WARNING", "Domain signature name is not on the allowed list"));
    set_config(false, std::vector<std::string>{"files.example.test", "localhost"});
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    // An empty list means no restriction, the same as having no list. Reading it as "nothing is
    // allowed" would refuse every host.
    set_config(false, std::vector<std::string>{});
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(server->requests().size(), 0u);
}

// ---- Failures of the check itself ----

TEST_F(DomainSignatureTest, DatabaseFailureDuringACheckAnswersFalse) {
    auto& ds = make();
    serve_primary(signed_doc(subject("localhost")));
    // Makes the lookup fail with a database error instead of finding no row. The two must differ:
    // a missing row leads to a download, whereas an error ends the check before any request.
    raw_exec("DROP TABLE domains");
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    bool failed = false;
    for (const auto& l : log_lines())
        failed |= l.find("WARNING") == 0 &&
                  l.find("Validation of 'https://localhost' domain failed: ") != std::string::npos;
    EXPECT_TRUE(failed) << log_dump();
    EXPECT_EQ(primary_requests(), 0u);
    // The worker goes on with later checks.
    db::create();
    // The clock stands still, so the earlier database error has not put the origin under a retry
    // delay; such delays belong to failed downloads.
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
}

TEST_F(DomainSignatureTest, CheckPastTenSecondsTimesOutAndEndsItsDownload) {
    auto& ds = make();
    // The record's answer is held far longer than the test.
    server->script({.path = kPrimaryPath, .body = signed_doc(subject("localhost")), .delay = 3600});

    // The check blocks until its record arrives or the fake clock reaches its limit, so it needs a
    // thread of its own while the test moves the clock.
    auto slow = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return primary_requests() == 1; }));
    // The clock may be advanced only once the check is waiting on it. If it moved earlier, the
    // check could take its start time after the jump, and its ten seconds would then never pass.
    ASSERT_TRUE(clock->wait_sleepers(1));
    clock->advance(DOMAIN_SIGNATURE_TIMEOUT);
    EXPECT_FALSE(slow.get());
    EXPECT_TRUE(logged("WARNING", "Validation of 'https://localhost' domain timed out"));

    // The download ends with its caller's wait, without the server letting the answer go: no
    // work is left behind, and nothing arrives late to be stored.
    ASSERT_TRUE(quillet::testing::eventually([&] { return download_failed(); }));
    EXPECT_FALSE(db::get_domain(kOrigin));
    EXPECT_EQ(primary_requests(), 1u);
}

// ---- Downloads under way ----

// The number of threads of this process whose name starts with "DomainSignature".
int download_threads() {
    int named = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string comm =
                read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
            // A thread name on Linux holds at most 15 characters, which is exactly the length of
            // "DomainSignature", so anything appended would be cut off. The comparison is by
            // prefix because the file's content ends in a line break.
            if (comm.rfind("DomainSignature", 0) == 0) ++named;
        }
        ::closedir(d);
    }
    return named;
}

TEST_F(DomainSignatureTest, DownloadsOfDifferentOriginsRunTogetherUpToFour) {
    auto& ds = make();
    // One record names both hosts; every download of it is held until the test lets it go.
    OrderedJson subj = subject("localhost", "127.0.0.1");
    // The record is valid for both hosts, so once it is released all four checks can succeed; a
    // false result would point to the downloads and not to the document.
    server->script({.path = kPrimaryPath, .body = signed_doc(subj), .delay = 3600});
    EXPECT_EQ(download_threads(), 0);

    // Four origins (two of them differ from another only in their user part).
    const std::vector<std::string> origins{kOrigin, "https://127.0.0.1", "https://a@localhost",
                                           "https://b@localhost"};
    std::vector<std::future<bool>> checks;
    for (const auto& o : origins)
        checks.push_back(std::async(std::launch::async, [&ds, o] {
            // The record's origin differs in each check, but the judged host must be one that the
            // subject lists. The IP address is judged as itself, and the origins with a user part
            // are judged as localhost.
            return ds.validate(o, o == "https://127.0.0.1" ? o : std::string(kOrigin));
        }));
    // No answer has been released yet, so four requests can be at the server together only if no
    // download waits for another.
    ASSERT_TRUE(quillet::testing::eventually([&] { return primary_requests() == 4; }))
        << "the downloads waited on each other";
    EXPECT_EQ(download_threads(), 4);

    // A fifth origin is refused at once, without a download; a kept record still answers.
    EXPECT_FALSE(ds.validate("https://c@localhost", kOrigin));
    EXPECT_TRUE(logged("WARNING",
                       "Domain signature of 'https://c@localhost' is not fetched: 4 other "
                       "downloads are under way"))
        << log_dump();
    EXPECT_EQ(primary_requests(), 4u);
    store(subject("localhost"), 1, "https://kept.test");
    // The limit applies to downloads, not to checks: this record is read from the database while
    // all four places are still taken.
    EXPECT_TRUE(ds.validate("https://kept.test", kOrigin));

    server->release_waits();
    for (auto& c : checks) EXPECT_TRUE(c.get());
    // Still four: the refused origin was not queued for a later download when the others ended.
    EXPECT_EQ(primary_requests(), 4u);
}

TEST_F(DomainSignatureTest, ChecksOfOneOriginShareItsDownloadAndItsTimeLimit) {
    auto& ds = make();
    server->script({.path = kPrimaryPath, .body = signed_doc(subject("localhost")), .delay = 3600});
    auto first = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return primary_requests() == 1; }));
    ASSERT_TRUE(clock->wait_sleepers(1));
    // Six of the ten seconds are used up before the second check arrives, so the time left to the
    // shared download differs clearly from a fresh limit.
    clock->advance(6);
    // A check that comes later waits for the same download, and no longer than it lasts.
    auto later = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(clock->wait_sleepers(2));
    // 6 + 4 reaches the ten seconds counted from the start of the download. A second check with a
    // limit of its own would wait until second 16, and since the clock stops here, it would not
    // answer within the 30 real seconds allowed below.
    clock->advance(4);
    EXPECT_FALSE(first.get());
    const bool answered = later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(answered) << "the later check outlived the download it waited for";
    EXPECT_FALSE(later.get());
    EXPECT_EQ(primary_requests(), 1u);
    ASSERT_TRUE(quillet::testing::eventually([&] { return download_failed(); }));
}

// ---- The time limit of a download ----

TEST_F(DomainSignatureTest, DownloadTimeLimitCoversBothAddresses) {
    // The primary address answers "not found" late; the fallback address drips without end.
    DrippingServer dripping;
    // Only the fallback is moved to the dripping server; the primary address stays on the fake
    // server, where the test can hold its answer back.
    auto& ds = make(std::nullopt, 1, dripping.port());
    server->script({.path = kPrimaryPath, .status = 404, .body = "no", .delay = 3600});
    auto check = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return primary_requests() == 1; }));
    ASSERT_TRUE(clock->wait_sleepers(1));
    clock->advance(6);
    // Lets the 404 through at second 6, so the fallback download starts with four seconds
    // remaining. If each address had a full limit of its own, this one would last until second 16
    // and the wait below would fail.
    server->release_waits();
    ASSERT_TRUE(quillet::testing::eventually([&] { return dripping.requests() == 1; }));

    // Ten seconds after the check began the fallback download ends too, four seconds into it.
    clock->advance(4);
    EXPECT_FALSE(check.get());
    EXPECT_TRUE(quillet::testing::eventually([&] { return download_failed(); }))
        << "the dripping download went on past the check's time";
    EXPECT_FALSE(db::get_domain(kOrigin));
}

TEST_F(DomainSignatureTest, NoFurtherAddressIsTriedOnceTheTimeIsSpent) {
    auto& ds = make();
    server->script({.path = kPrimaryPath, .status = 404, .body = "no", .delay = 3600});
    serve_fallback(signed_doc(subject("localhost")));
    auto check = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return primary_requests() == 1; }));
    ASSERT_TRUE(clock->wait_sleepers(1));
    clock->advance(DOMAIN_SIGNATURE_TIMEOUT);
    EXPECT_FALSE(check.get());
    // The late "not found" (or the ended transfer) leaves no time for the fallback address.
    server->release_waits();
    // Waits for either outcome, so an unwanted fallback request ends the wait too and is then
    // reported by the next line. Checking the count without waiting could pass simply because the
    // download thread had not got that far.
    ASSERT_TRUE(
        quillet::testing::eventually([&] { return fallback_requests() > 0 || download_failed(); }));
    EXPECT_EQ(fallback_requests(), 0u);
    EXPECT_FALSE(db::get_domain(kOrigin));
}

// ---- Retry delay of failed downloads ----

struct FailedDownloadCase {
    const char* name;
    // Uses a closed port in place of the fake server, so the scripted status and body do not come
    // into play.
    bool refused;  // the primary address refuses the connection
    int status;    // of the primary address (the fallback answers 404)
    std::string (*body)();
};

// Found by the test framework when it prints a parameter; without it, a failure would show the raw
// bytes of the struct instead of the case's name.
void PrintTo(const FailedDownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedDownload : public DomainSignatureTest,
                       public ::testing::WithParamInterface<FailedDownloadCase> {};

TEST_P(FailedDownload, IsNotRepeatedDuringItsRetryDelay) {
    const auto& c = GetParam();
    auto& ds = c.refused ? make(closed_port()) : make();
    serve_primary(c.body(), c.status);
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_TRUE(logged("WARNING",
                       "Domain signature of 'https://localhost' is not fetched again for 60 "
                       "seconds"))
        << log_dump();
    // Taken as a baseline because the number differs by case: none reach the server when the
    // connection is refused, while a 404 leads to two, one for each address.
    const auto requests = server->requests().size();
    // Each check that reaches the network ends with one of these lines.
    const auto rejections = [&] {
        int n = 0;
        // Each matching line adds one, since the condition counts as 0 or 1. Two wordings are
        // needed because a document that makes the check fail with an error, such as a signature
        // that is not text, is reported differently from an ordinary rejection.
        for (const auto& l : log_lines())
            n += l.find("Rejecting untrusted domain: 'localhost'") != std::string::npos ||
                 l.find("Validation of 'https://localhost' domain failed") != std::string::npos;
        return n;
    };
    EXPECT_EQ(rejections(), 1);

    // Answered from memory, the edit path too: no download, no new check of the network.
    clock->advance(DOMAIN_SIGNATURE_RETRY_DELAY - 1);
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin, false, false));
    EXPECT_EQ(server->requests().size(), requests);
    EXPECT_EQ(rejections(), 1);

    // Once the delay is over the record is downloaded again, and this time it is valid.
    serve_primary(signed_doc(subject("localhost", "", 86400 + 60)));
    clock->advance(1);
    // In the refused case the port is still closed, so the new attempt fails as well. In the
    // others, the true result shows that a download really took place, since no record had been
    // stored before.
    EXPECT_EQ(ds.validate(kOrigin, kOrigin), !c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedDownload,
    ::testing::Values(
        FailedDownloadCase{"refused", true, 200, [] { return std::string(); }},
        FailedDownloadCase{"not_found", false, 404, [] { return std::string("no"); }},
        FailedDownloadCase{"server_error", false, 503, [] { return std::string("busy"); }},
        FailedDownloadCase{"not_json", false, 200, [] { return std::string("<html>"); }},
        FailedDownloadCase{"another_key", false, 200,
                           [] { return signed_doc(subject("localhost"), other_pair()); }},
        FailedDownloadCase{"expired", false, 200,
                           [] { return signed_doc(subject("localhost", "", 5)); }},
        FailedDownloadCase{"signature_not_text", false, 200,
                           [] {
                               OrderedJson d = OrderedJson::parse(signed_doc(subject("localhost")));
                               d["signature"] = 12;
                               return d.dump();
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DomainSignatureTest, DownloadThatTimedOutIsNotRepeatedDuringItsRetryDelay) {
    DrippingServer dripping;
    auto& ds = make(dripping.port());
    auto check = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return dripping.requests() == 1; }));
    ASSERT_TRUE(clock->wait_sleepers(1));
    clock->advance(DOMAIN_SIGNATURE_TIMEOUT);
    EXPECT_FALSE(check.get());
    // The check is answered by its own time limit, possibly before the download thread has
    // recorded the failure. Asking again too soon would join the old download instead of testing
    // the retry delay.
    ASSERT_TRUE(quillet::testing::eventually([&] {
        return logged(
            "WARNING",
            "Domain signature of 'https://localhost' is not fetched again for 60 seconds");
    }));
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(dripping.requests(), 1);
}

TEST_F(DomainSignatureTest, RetryDelayDoublesUpToFifteenMinutesAndAValidRecordEndsIt) {
    auto& ds = make();  // both addresses answer 404
    const auto downloads = [&] { return primary_requests(); };
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    ASSERT_EQ(downloads(), 1u);
    std::size_t expected = 1;
    // The delay doubles from 60 to 480; the next doubling would give 960 and is capped at 900. The
    // second 900 shows that it then stays there. Each pass checks one second before the end and
    // again exactly at it, and the failure at the end starts the next delay.
    for (const double delay : {60.0, 120.0, 240.0, 480.0, 900.0, 900.0}) {
        clock->advance(delay - 1);
        EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
        EXPECT_EQ(downloads(), expected) << "a download before the " << delay << " s delay ended";
        clock->advance(1);
        EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
        EXPECT_EQ(downloads(), ++expected) << "no download once the " << delay << " s delay ended";
    }

    // A valid record ends the delays: once it expires, a failure starts again from a minute.
    const auto elapsed = static_cast<std::int64_t>(clock->time() - kNow);
    serve_primary(signed_doc(subject("localhost", "", elapsed + 900 + 100)));
    clock->advance(900);
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    ++expected;
    // Back to 404 at both addresses, so the download after the expiry fails.
    server->clear_scripts();
    clock->advance(100);  // the record has expired
    // This check downloads at once, because the success removed the old delay. The next download
    // follows just one first delay later; had the earlier count survived, it would have been held
    // back for 900 seconds.
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(downloads(), ++expected);
    clock->advance(DOMAIN_SIGNATURE_RETRY_DELAY);
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(downloads(), ++expected);
}

TEST_F(DomainSignatureTest, RetryTableForgetsItsOldestOriginWhenFull) {
    // Built by hand because make() has no parameter for the size of the retry table. Two entries
    // are enough to make the third failing origin push one out.
    checker = std::make_unique<DomainSignature>(
        bus, "localhost:" + std::to_string(server->port()),
        DomainSignatureOptions{.public_key_pem = signing_pair().public_pem,
                               .revision = 1,
                               .primary_port = server->port(),
                               .retry_origins = 2});
    auto& ds = *checker;
    // Three origins of the same host (their user parts differ), each failing with 404.
    const auto check = [&](const char* user) {
        // The user part gives each origin its own entry in the table, while all of them are
        // downloaded from the same server.
        const std::string origin = std::string("https://") + user + "@localhost";
        const auto before = primary_requests();
        EXPECT_FALSE(ds.validate(origin, kOrigin));
        return primary_requests() - before;  // 1 when it was downloaded
    };
    EXPECT_EQ(check("a"), 1u);
    EXPECT_EQ(check("b"), 1u);
    // Answered from the table, and this use does not make the entry younger: "a" is still the one
    // dropped when "c" fails, because age counts from the failure and not from the last lookup.
    EXPECT_EQ(check("a"), 0u);
    EXPECT_EQ(check("c"), 1u);  // "a", the oldest, is forgotten
    EXPECT_EQ(check("b"), 0u);
    EXPECT_EQ(check("c"), 0u);
    EXPECT_EQ(check("a"), 1u);
}

TEST_F(DomainSignatureTest, AfterExitEveryCallIsFalse) {
    auto& ds = make();
    // Connects the checker to the bus; the test relies on this for the bus's exit to reach it.
    ds.subscribe();
    store(subject("localhost"));
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    bus.exit();
    // The record was accepted just before and is still valid, so the refusal comes from the
    // shutdown alone. The next call shows the same for a check that may not download.
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_FALSE(ds.validate(std::nullopt, kOrigin, false, false));
    EXPECT_TRUE(logged("WARNING",
                       "Validation of 'https://localhost' domain failed: cannot "
                       "schedule new checks after shutdown"))
        << log_dump();
}

TEST_F(DomainSignatureTest, ExitEndsTheDownloadsUnderWayAndAnswersTheirChecks) {
    DrippingServer dripping;
    auto& ds = make(dripping.port());
    ds.subscribe();
    auto check = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return dripping.requests() == 1; }));
    ASSERT_TRUE(clock->wait_sleepers(1));

    // The clock does not move: the waiting check is answered because of the exit alone. It comes
    // with the bus's "stop", on which the web server waits for the requests under way.
    bus.stop();
    const bool answered = check.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(answered) << "the check went on waiting for its download";
    EXPECT_FALSE(check.get());
    EXPECT_TRUE(logged("WARNING",
                       "Validation of 'https://localhost' domain failed: the check was shut down "
                       "during the download"))
        << log_dump();
    // The exit returned once the download thread had ended, its transfer cut short by the
    // exit (not by the transfer's own time limit).
    EXPECT_EQ(download_threads(), 0);
    bool aborted = false;
    for (const auto& l : log_lines())
        aborted |= l.find("Failed to fetch data from 'https://localhost:") != std::string::npos &&
                   l.find("timed out") == std::string::npos;
    EXPECT_TRUE(aborted) << log_dump();
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(dripping.requests(), 1);
}

TEST_F(DomainSignatureTest, AnswersNowTellsWhichChecksNeedNoDownload) {
    auto& ds = make();  // both addresses answer 404
    const std::string failing = "https://a@localhost";
    // Unknown origins may download; no origin, or a host that is never downloaded from, may not.
    EXPECT_FALSE(ds.answers_now(kOrigin));
    // An IPv6 literal counts as an address that can be tried, so its check may take as long as a
    // download.
    EXPECT_FALSE(ds.answers_now("https://[::1]:8443"));
    EXPECT_TRUE(ds.answers_now(std::nullopt));
    EXPECT_TRUE(ds.answers_now("https://local%68ost"));
    EXPECT_TRUE(ds.answers_now(""));

    // A stored record counts once it is kept in memory, until it expires.
    store(subject("localhost", "", 50));
    // The row exists, but using it would still need a database lookup and a verification, so it
    // does not count yet. The validate() call below is what brings it into memory.
    EXPECT_FALSE(ds.answers_now(kOrigin));
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    EXPECT_TRUE(ds.answers_now(kOrigin));

    // An origin whose download failed counts for its retry delay.
    EXPECT_FALSE(ds.validate(failing, kOrigin));
    EXPECT_TRUE(ds.answers_now(failing));
    clock->advance(DOMAIN_SIGNATURE_RETRY_DELAY);
    // The clock is now at kNow + 60 and the retry delay has run out, so the next check of this
    // origin would download again. For the other origin, now + 10 is 70, past its expiration at
    // 50.
    EXPECT_FALSE(ds.answers_now(failing));
    EXPECT_FALSE(ds.answers_now(kOrigin));  // now + 10 is past the record's expiry

    // After the exit every check answers at once.
    ds.exit();
    EXPECT_TRUE(ds.answers_now(kOrigin));
    EXPECT_TRUE(ds.answers_now(failing));
    const auto requests = server->requests().size();
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(server->requests().size(), requests);
}

TEST_F(DomainSignatureTest, KeyThatDoesNotLoadFailsConstruction) {
    // The second text is a well-formed key of the wrong kind: a private key where a public one is
    // expected must be refused just like text that is no key at all.
    for (const std::string& pem : {std::string("not a key"), signing_pair().private_pem}) {
        DomainSignatureOptions options;
        options.public_key_pem = pem;
        EXPECT_THROW(DomainSignature(bus, "x", options), KeyError);
    }
    // The provisioned key of this build loads.
    DomainSignature provisioned(bus, "x");
    EXPECT_GE(provisioned.revision(), 0);
}

TEST_F(DomainSignatureTest, AKeyThatFailsOnlyWhenBuiltVerifiesNoRecord) {
    // The key is built at the first verification: one whose point is off the curve passes the
    // check at construction, and then every record is refused, without an error escaping.
    std::string pem = signing_pair().public_pem;
    // The search finds the line break before the closing line, and one position less is the last
    // character of the encoded key.
    const std::size_t last = pem.rfind("\n-----END") - 1;  // a Base64 character of the point
    // Picks a letter that is sure to differ from the present one while still belonging to the
    // Base64 alphabet, so the text keeps its length and form.
    pem[last] = pem[last] == 'A' ? 'B' : 'A';
    DomainSignatureOptions options;
    options.public_key_pem = pem;
    DomainSignature ds(bus, "x", options);
    const OrderedJson doc = OrderedJson::parse(signed_doc(subject("localhost", "")));
    EXPECT_FALSE(ds.check_signature(doc["signature"], doc["subject"], std::time(nullptr)));
    // Asked a second time because the first call is the one that tries to build the key; the
    // failed attempt must leave a state in which later calls are refused as well, without
    // throwing.
    EXPECT_FALSE(ds.check_signature(doc["signature"], doc["subject"], std::time(nullptr)));
}

// ---- The in-memory copy of verified records ----

TEST_F(DomainSignatureTest, RepeatedCheckOfAValidRecordNeedsNoVerificationNorDatabase) {
    auto& ds = make();
    store(subject("localhost", "files.localhost"));
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    const auto after_first = ds.verifications();
    EXPECT_EQ(after_first, 1u);

    // Deleted behind its back: the kept record still answers, with no verification.
    raw_exec("DELETE FROM domains");
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    EXPECT_EQ(ds.verifications(), after_first);

    // The host, the allowed list and the access-URL rule are still judged every time.
    EXPECT_FALSE(ds.validate(kOrigin, "https://elsewhere.test"));
    EXPECT_TRUE(logged("ERROR",
                       "Rejecting domain that is not included in the signature subject: "
                       "'elsewhere.test'"));
    // Passes although the previous check was refused, so a host that is not listed does not drop
    // the kept record. The host appears only under accessUrl, which cau true allows.
    EXPECT_TRUE(ds.validate(kOrigin, "https://files.localhost", true));
    set_config(true);
    EXPECT_FALSE(ds.validate(kOrigin, "https://files.localhost", false));
    EXPECT_TRUE(logged("WARNING", "Domain signature CAU is forbidden"));
    set_config(false, std::vector<std::string>{"other"});
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    // Covers all the checks since the first one: refusals by host, by the CAU rule and by the
    // allowed list are decided on the kept copy without verifying the signature again.
    EXPECT_EQ(ds.verifications(), after_first);
    EXPECT_EQ(server->requests().size(), 0u);
}

TEST_F(DomainSignatureTest, KeptRecordIsAnsweredWhileAnotherOriginIsBeingFetched) {
    auto& ds = make();
    const std::string kept_origin = "https://kept.test";
    store(subject("localhost"), 1, kept_origin);
    EXPECT_TRUE(ds.validate(kept_origin, kOrigin));
    // Another origin's record is held by its server until the test lets it go.
    server->script({.path = kPrimaryPath, .body = signed_doc(subject("localhost")), .delay = 3600});
    auto fetching = std::async(std::launch::async, [&] { return ds.validate(kOrigin, kOrigin); });
    ASSERT_TRUE(quillet::testing::eventually([&] { return primary_requests() == 1; }));

    auto kept = std::async(std::launch::async, [&] { return ds.validate(kept_origin, kOrigin); });
    const bool answered = kept.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the assertion on purpose. If that assertion fails, the test returns and the
    // futures wait for their checks when they are destroyed, which could take very long with the
    // download still held.
    server->release_waits();
    ASSERT_TRUE(answered) << "the kept record waited for another origin's download";
    EXPECT_TRUE(kept.get());
    EXPECT_TRUE(fetching.get());
}

TEST_F(DomainSignatureTest, ExpiryDropsTheKeptRecordAndItsReplacementIsUsed) {
    auto& ds = make();
    store(subject("localhost", "", 100));
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    // The new record no longer lists the host.
    serve_primary(signed_doc(subject("elsewhere.test", "", 86400)));
    // At second 95 the record has five seconds left, but 95 + 10 = 105 is past its expiration at
    // 100, so it already counts as expired.
    clock->advance(95);  // now + 10 is past the expiry
    // False although the download succeeded: the new record takes the place of the old one at
    // once, and it does not list localhost.
    EXPECT_FALSE(ds.validate(kOrigin, kOrigin));
    EXPECT_TRUE(logged("INFO", "Domain signature is expired"));
    EXPECT_EQ(primary_requests(), 1u);
    const auto row = db::get_domain(kOrigin);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->subject, json_text(subject("elsewhere.test", "", 86400)));
    // The same origin with a host that the new record lists, which confirms that the replacement,
    // and not the old copy, is now in use.
    EXPECT_TRUE(ds.validate(kOrigin, "https://elsewhere.test"));
}

TEST_F(DomainSignatureTest, RecordValidUntilTheLastSecondStaysKept) {
    auto& ds = make();
    store(subject("localhost", "", 10));  // expiration == now + 10: not yet expired
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    EXPECT_TRUE(ds.validate(kOrigin, kOrigin));
    // Two accepted checks but one verification, so a record at the very edge of its validity is
    // still kept in memory and not verified anew for each check.
    EXPECT_EQ(ds.verifications(), 1u);
    clock->advance(1);
    // One second later, 1 + 10 = 11 is past the expiration at 10. Downloading is forbidden here,
    // so the row is deleted without a replacement.
    EXPECT_FALSE(ds.validate(std::nullopt, kOrigin, std::nullopt, false));
    EXPECT_FALSE(db::get_domain(kOrigin));
}

// ---- Subject keys ----

TEST(SubjectKeys, HostKeysEndInUrlAndOnlyUrlItselfIsNotAccess) {
    struct Case {
        const char* key;
        bool host;
    };
    // A key counts when it ends in "url" in any letter case and what comes before fits the allowed
    // characters: the underscore in "mobile_URL" is accepted, while a hyphen or a non-ASCII letter
    // is not. Anything after the ending, as in "url2", rules the key out.
    for (const auto& c :
         {Case{"url", true}, Case{"accessUrl", true}, Case{"mobile_URL", true}, Case{"curl", true},
          Case{"Url", true}, Case{"url2", false}, Case{"x-url", false}, Case{"ur", false},
          Case{"", false}, Case{"\xc3\xa9url", false}, Case{"expiration", false}})
        EXPECT_EQ(is_subject_host_key(c.key), c.host) << c.key;

    // Each pair holds a host and whether it is an access host, in document order. "Url" counts as
    // access because just the exact spelling "url" does not. The number under "webUrl" is left out
    // as it is not text, whereas the empty string is kept.
    const auto pairs = DomainSignature::iter_subject(OrderedJson::parse(
        R"({"accessUrl": "a", "expiration": 1, "url": "b", "Url": "c", "webUrl": 5, "x_url": ""})"));
    const std::vector<std::pair<std::string, bool>> expected{
        {"a", true}, {"b", false}, {"c", true}, {"", true}};
    EXPECT_EQ(pairs, expected);
}
