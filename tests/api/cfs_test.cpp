// The file-server client and its object cache against the fake file server over real TLS, with a
// real SQLite file and the real keystore encryption over an in-memory credential store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "api/api_const.hpp"
#include "api/cfs.hpp"
#include "util/json_read.hpp"
#include "const/version.hpp"
#include "db/db.hpp"
#include "fake_server.hpp"
#include "http_client/adapters.hpp"
#include "keystore/credential_store.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"
#include "util/platform.hpp"

namespace api = quillet::api;
namespace hc = quillet::http_client;
namespace db = quillet::db;
namespace keystore = quillet::keystore;
using quillet::testing::FakeFileServer;
using quillet::testing::MemoryCredentialStore;
using quillet::testing::read_file;
using quillet::testing::RecordedRequest;
using quillet::testing::ScriptAction;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::varied_bytes;
using quillet::testing::write_file;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kDevice = "0b7c5e4e-2f43-4a8e-9d62-6a1f0f7d2c11";
// The log test searches for this text as a whole, so it must not occur there by chance.
constexpr const char* kToken = "tok-5f1e9c0d-SECRET-a7b3";

// Gives each test a fake TLS server, a fresh database, an in-memory credential store and one known
// user. Much of that is process-wide state (configuration, log, database, store, object cache), so
// SetUp replaces it and TearDown puts it back; two of these tests cannot run at once in one
// process.
class CfsTest : public ::testing::Test {
  protected:
    // The order matters: the database and credential store must exist before add_user writes to
    // them, and the user row needs the URL, which is read from the server after its start.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        quillet::set_local_config_for_tests(quillet::LocalConfig{});
        quillet::log::init(quillet::log::INFO, {.folder = logs.str(), .capture_stderr = false});
        db::reset_for_tests((dir / "broval_edit.db").string());
        db::create();
        keystore::set_credential_store_for_tests(std::make_shared<MemoryCredentialStore>());
        // The cache outlives a test; an object left in it would belong to an earlier database and
        // server.
        api::clear_cfs_cache_for_tests();

        server = std::make_unique<FakeFileServer>(quillet::testing::FakeFileServerOptions{
            .cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")});
        // The server must know the token and the keystore must hold it; tests that want a 401
        // leave out one of the two.
        server->add_token(kToken, kUser);
        server->start();
        url = server->base_url();
        add_user(kUser, url, kDevice, kToken);
    }
    void TearDown() override {
        // One test shortens this limit; resetting it here also covers a test that stopped early at
        // a failed assertion.
        hc::set_low_speed_time_for_tests(std::nullopt);
        server->stop();
        api::clear_cfs_cache_for_tests();
        keystore::set_credential_store_for_tests(nullptr);
        db::reset_for_tests();
        quillet::log::shutdown();
        quillet::set_local_config_for_tests(std::nullopt);
    }

    // A user row with its device id and, when given, its encrypted token.
    static std::int64_t add_user(const std::string& user, const std::string& cfs_url,
                                 const std::string& device,
                                 const std::optional<std::string>& token) {
        // The token is stored under the device id, not the user name, so two rows with one device
        // id would share it.
        auto id = db::add_cfs_user(user, cfs_url, device);
        if (token) keystore::set_access_token(device, *token);
        return *id;
    }

    std::string error_log() const { return read_file(logs / "error.log"); }
    std::string all_logs() const {
        std::string out;
        for (const char* f : {"error.log", "system.log", "access.log"})
            if (std::filesystem::exists(logs / f)) out += read_file(logs / f);
        return out;
    }
    // Lines of error.log of `level` that contain `text`.
    std::vector<std::string> log_lines(const std::string& level, const std::string& text) const {
        // The level must start the line and be followed by a space. An empty text is found in
        // every line, so log_lines("ERROR", "") returns all errors.
        std::vector<std::string> out;
        std::istringstream in(error_log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(level + " ", 0) == 0 && line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }
    // Expects exactly one request since the last clear_requests(). The reference points into
    // log_snapshot, which the next call overwrites, so use it before calling again.
    const RecordedRequest& only_request() {
        log_snapshot = server->requests();
        EXPECT_EQ(log_snapshot.size(), 1u);
        // EXPECT_EQ lets the test run on, and back() on an empty vector would be undefined
        // behaviour.
        if (log_snapshot.empty()) throw std::runtime_error("no request reached the server");
        return log_snapshot.back();
    }

    // The four common headers and the OAuth header, as the server received them.
    void expect_common_headers(const RecordedRequest& r, const std::string& device = kDevice,
                               const std::string& connection = "Keep-Alive") {
        EXPECT_EQ(r.header("User-Agent"), quillet::get_user_agent_string());
        EXPECT_EQ(r.header("Broval-Client-Id"), device);
        EXPECT_EQ(r.header("X-Broval-Action-Source"), "QUILLET");
        EXPECT_EQ(r.header("Connection"), connection);
        // Compared as a whole, so a change in the order or separator of the two OAuth fields fails
        // here.
        EXPECT_EQ(r.header("Authorization"),
                  std::string("OAUTH oauth_token=") + kToken + ",oauth_version=2.0");
        // The request id's value is not known in advance, so only a non-empty one is required.
        EXPECT_FALSE(r.header("X-Broval-Request-Id").empty());
    }

    // Declared before the server, the directories are destroyed after it.
    TempDir logs;
    TempDir dir;
    std::unique_ptr<FakeFileServer> server;
    std::string url;
    std::vector<RecordedRequest> log_snapshot;
};

// ---------------------------------------------------------------------------------------------
// URLs

TEST_F(CfsTest, UrlTemplatesFollowTheDevelopmentSwitchAndGetAScheme) {
    struct Case {
        const char* cfs_url;
        bool development;
        const char* tmpl;
        const char* path;
        const char* expected;
    };
    // Only the file templates react to the development switch: the content and lock URLs change
    // from api to public-api, while metadata, tracking, probe and settings stay the same.
    const Case cases[] = {
        {"https://fs.example", false, api::URL_UPLOAD_DOWNLOAD, "/a.txt",
         "https://fs.example/api/v1/fs-content/a.txt"},
        {"https://fs.example", true, api::URL_UPLOAD_DOWNLOAD, "/a.txt",
         "https://fs.example/public-api/v1/fs-content/a.txt"},
        {"https://fs.example", false, api::URL_LOCK_UNLOCK, "/d/a.txt",
         "https://fs.example/api/v1/fs/d/a.txt"},
        {"https://fs.example", true, api::URL_LOCK_UNLOCK, "/d/a.txt",
         "https://fs.example/public-api/v1/fs/d/a.txt"},
        {"https://fs.example", true, api::URL_FILE_METADATA, "",
         "https://fs.example/rest/public/1.0/fsi"},
        {"https://fs.example", true, api::URL_DEVICE_TRACKING, "",
         "https://fs.example/rest/public/1.0/device/dev-1"},
        {"https://fs.example", true, api::URL_ONLINE_CHECK, "",
         "https://fs.example/downloads/test/bv-client-check.txt"},
        {"https://fs.example", true, api::URL_SERVER_SETTINGS, "",
         "https://fs.example/v5/settings"},
        // Without a scheme every URL gets "https://"; "http://" is kept.
        {"fs.example:8443", false, api::URL_UPLOAD_DOWNLOAD, "/a.txt",
         "https://fs.example:8443/api/v1/fs-content/a.txt"},
        {"fs.example", false, api::URL_DEVICE_TRACKING, "",
         "https://fs.example/rest/public/1.0/device/dev-1"},
        {"fs.example", false, api::URL_ONLINE_CHECK, "",
         "https://fs.example/downloads/test/bv-client-check.txt"},
        {"http://fs.example", false, api::URL_LOCK_UNLOCK, "/a", "http://fs.example/api/v1/fs/a"},
        // Field markers inside values are not filled again.
        {"https://fs.example", false, api::URL_LOCK_UNLOCK, "/%(api)s",
         "https://fs.example/api/v1/fs/%25%28api%29s"},
    };
    for (const auto& c : cases) {
        // get_url fills the tracking template with the device id, so each case first stores a row
        // for its user and URL.
        db::add_cfs_user("u", c.cfs_url, "dev-1");
        api::Broval b("u", c.cfs_url, c.development);
        EXPECT_EQ(b.get_url(c.tmpl, c.path), c.expected) << c.cfs_url << " " << c.tmpl;
    }
}

// The kept bytes are ASCII letters, digits and / _ . - ~. Encoding works on bytes, so the two-byte
// é becomes %C3%A9 and the three-byte 日 becomes %E6%97%A5; the backslash is encoded, not treated
// as a separator.
TEST(CfsPath, PercentEncodesEveryByteOutsideTheKeptSet) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Az09_.-~/x", "/Az09_.-~/x"},
        {"/docs/a b#1%.txt", "/docs/a%20b%231%25.txt"},
        {"/r\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5.docx", "/r%C3%A9sum%C3%A9/%E6%97%A5.docx"},
        {"/?&=+:@;,'!*()$[]", "/%3F%26%3D%2B%3A%40%3B%2C%27%21%2A%28%29%24%5B%5D"},
        {"\\tab\there", "%5Ctab%09here"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(api::quote_path(in), out) << in;
}

// ---------------------------------------------------------------------------------------------
// Requests as the server receives them

TEST_F(CfsTest, LockUnlockAndMetadataSendExactBodiesAndHeaders) {
    const std::string path = "/docs/Q1 plan #2 100% \xC3\xBC.docx";
    // A literal percent sign becomes %25, so 100% turns into 100%25, and the exact comparison also
    // shows that nothing is encoded twice.
    const std::string encoded = "/docs/Q1%20plan%20%232%20100%25%20%C3%BC.docx";
    server->put_file(path, "content");
    api::Broval b(kUser, url);

    // First lock: no token yet, the default lifetime.
    auto lock = b.lock_file(path);
    ASSERT_EQ(lock.status_code(), 200);
    std::string token = lock.json().value("lock_token", "");
    EXPECT_FALSE(token.empty());
    {
        const auto& r = only_request();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/v1/fs" + encoded);
        // The body is compared as text, not as JSON, so key order and the spaces after colons and
        // commas are fixed too.
        EXPECT_EQ(r.body, R"({"action": "lock", "lock_timeout": 660, "lock_token": ""})");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Accept"), "application/json");
        expect_common_headers(r);
    }
    EXPECT_EQ(server->lock_of(path)->token, token);

    // Renewal with the current token and a chosen lifetime keeps the token.
    server->clear_requests();
    auto renew = b.lock_file(path, token, 30);
    ASSERT_EQ(renew.status_code(), 200);
    EXPECT_EQ(renew.json().value("lock_token", ""), token);
    EXPECT_EQ(only_request().body,
              R"({"action": "lock", "lock_timeout": 30, "lock_token": ")" + token + "\"}");
    // The tolerance allows for the time that passes between the request and this line.
    EXPECT_NEAR(server->lock_of(path)->expires_at - server->now(), 30, 5);

    server->clear_requests();
    auto meta = b.get_file_metadata(path);
    ASSERT_EQ(meta.status_code(), 200);
    EXPECT_TRUE(meta.json().at("canUserLockFile").get<bool>());
    {
        const auto& r = only_request();
        EXPECT_EQ(r.target, "/rest/public/1.0/fsi");
        // The path travels unencoded, non-ASCII letters as \u escapes.
        EXPECT_EQ(r.body, R"({"_method": "GET", "path": "/docs/Q1 plan #2 100% \u00fc.docx"})");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Accept"), "application/json");
        expect_common_headers(r);
    }

    server->clear_requests();
    EXPECT_EQ(b.unlock_file(path, token).status_code(), 200);
    {
        const auto& r = only_request();
        EXPECT_EQ(r.target, "/api/v1/fs" + encoded);
        // unlock_file is given no lifetime, yet the body carries the default 660.
        EXPECT_EQ(r.body,
                  R"({"action": "unlock", "lock_timeout": 660, "lock_token": ")" + token + "\"}");
        expect_common_headers(r);
    }
    EXPECT_FALSE(server->lock_of(path).has_value());
    // The lock is gone, so repeating the same unlock is answered 404, not treated as a success.
    EXPECT_EQ(b.unlock_file(path, token).status_code(), 404);

    // The log shows the path as the caller gave it, unencoded.
    for (const char* line :
         {"lock_file at cfs_path: ", "unlock_file at cfs_path: ", "file metadata at cfs_path: "})
        EXPECT_FALSE(log_lines("INFO", std::string("API.CFS  ") + line + path).empty()) << line;
}

TEST_F(CfsTest, LockedBySomeoneElseGives423AndMetadataSaysCannotLock) {
    server->put_file("/shared.xlsx", "x");
    // Taken directly in the server for another user, so alice holds no token for it.
    server->lock_file("/shared.xlsx", "bob");
    api::Broval b(kUser, url);
    // The status comes back in the response; a refused lock raises no exception.
    EXPECT_EQ(b.lock_file("/shared.xlsx").status_code(), 423);
    auto meta = b.get_file_metadata("/shared.xlsx");
    ASSERT_EQ(meta.status_code(), 200);
    EXPECT_FALSE(meta.json().at("canUserLockFile").get<bool>());
    // The upload is refused too, and the server keeps the other user's content.
    write_file(dir / "local.xlsx", "mine");
    EXPECT_EQ(b.post_file("/shared.xlsx", (dir / "local.xlsx").string()).status_code(), 423);
    EXPECT_EQ(server->file_content("/shared.xlsx"), "x");
}

TEST_F(CfsTest, DownloadAndUploadRoundTripAFileWithAnAwkwardName) {
    const std::string path = "/Team files/r\xC3\xA9sum\xC3\xA9 #3 50%.docx";
    const std::string encoded = "/Team%20files/r%C3%A9sum%C3%A9%20%233%2050%25.docx";
    // This makes 3145745 bytes, no multiple of a power-of-two buffer size, so a lost last piece
    // would show in the comparison.
    const std::string original = varied_bytes(3 * 1024 * 1024 + 17);  // beyond the in-memory limit
    server->put_file(path, original);
    api::Broval b(kUser, url);
    b.set_cookies(R"({"SESSION": "s1", "lang": "en"})");

    const std::string local = (dir / "copy.docx").string();
    auto got = b.get_file(path, local);
    ASSERT_EQ(got.status_code(), 200);
    EXPECT_EQ(read_file(local), original);
    // Nothing may remain under the temporary name once the download is complete.
    EXPECT_FALSE(std::filesystem::exists(local + ".downloading"));
    {
        const auto& r = only_request();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/api/v1/fs-content" + encoded);
        // Both cookies travel in one header, in the order of the JSON text.
        EXPECT_EQ(r.header("Cookie"), "SESSION=s1; lang=en");
        EXPECT_FALSE(r.has_header("Content-Type"));
        expect_common_headers(r);
    }
    // The log has the local path raw and the URL encoded, and exactly one such line.
    EXPECT_EQ(log_lines("INFO", "get_file to local_path: " + local + " from " + url +
                                    "/api/v1/fs-content" + encoded)
                  .size(),
              1u);

    std::string edited = original;
    // Replacing five bytes by five keeps the length; the appended tail adds four, so the upload is
    // 3145749 bytes.
    edited.replace(100, 5, "EDIT!");
    edited += "tail";
    write_file(local, edited);
    server->clear_requests();
    auto put = b.post_file(path, local);
    ASSERT_EQ(put.status_code(), 200);
    EXPECT_EQ(server->file_content(path), edited);
    {
        const auto& r = only_request();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/v1/fs-content" + encoded);
        EXPECT_EQ(r.body_size, edited.size());
        EXPECT_EQ(r.header("Content-Type"),
                  "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("Cookie"), "SESSION=s1; lang=en");
        expect_common_headers(r);
    }
    EXPECT_EQ(log_lines("INFO", "post_file from local_path: " + local).size(), 1u);
    EXPECT_EQ(log_lines("INFO", "returned post_file: 200").size(), 1u);
}

TEST_F(CfsTest, UploadContentTypeFallsBackAndAMissingLocalFileSendsNothing) {
    api::Broval b(kUser, url);
    write_file(dir / "blob", "bytes");
    ASSERT_EQ(b.post_file("/data.unknownext", (dir / "blob").string()).status_code(), 200);
    EXPECT_EQ(only_request().header("Content-Type"), "application/octet-stream");

    server->clear_requests();
    // Fails on the local file before any request is sent; the empty request list confirms it.
    EXPECT_THROW(b.post_file("/x.txt", (dir / "missing").string()), std::system_error);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(CfsTest, UploadStatusesAndHeadersReachTheCaller) {
    // With times set to 1, the scripted answer replaces the server's own for one matching request.
    server->script({.path = "/api/v1/fs-content/a.txt",
                    .method = "POST",
                    .status = 403,
                    .headers = {{"X-Broval-ErrorCode", "prohibited"}},
                    .times = 1});
    write_file(dir / "a.txt", "a");
    api::Broval b(kUser, url);
    auto resp = b.post_file("/a.txt", (dir / "a.txt").string());
    EXPECT_EQ(resp.status_code(), 403);
    // Looked up in lower case although the server sent mixed case: header names match without
    // regard to case.
    EXPECT_EQ(resp.headers().get("x-broval-errorcode", ""), "prohibited");
    EXPECT_EQ(log_lines("INFO", "returned post_file: 403").size(), 1u);
}

TEST_F(CfsTest, GetFileFailureIsLoggedWithStatusAndHeadersAndTheBodyStillLands) {
    api::Broval b(kUser, url);
    const std::string local = (dir / "missing.txt").string();
    auto resp = b.get_file("/missing.txt", local);
    EXPECT_EQ(resp.status_code(), 404);
    auto lines = log_lines("ERROR", "get_file failure: (404){");
    ASSERT_EQ(lines.size(), 1u) << error_log();
    EXPECT_NE(lines[0].find("'Content-Type': "), std::string::npos) << lines[0];
    EXPECT_TRUE(std::filesystem::exists(local));  // whatever the status, the body is there
    // The error body is written to the target path, so a caller has to check the status before
    // using that file.
    EXPECT_EQ(read_file(local), resp.content());
}

TEST_F(CfsTest, UnknownTokenGets401) {
    db::add_cfs_user("carol", url, "dev-carol");
    // The keystore read succeeds here and only the server refuses, unlike the next test, where
    // there is no token to send.
    keystore::set_access_token("dev-carol", "not-known-to-server");
    api::Broval b("carol", url);
    EXPECT_EQ(b.get_file("/a.txt", (dir / "a.txt").string()).status_code(), 401);
    EXPECT_EQ(only_request().header("Authorization"),
              "OAUTH oauth_token=not-known-to-server,oauth_version=2.0");
    EXPECT_EQ(log_lines("ERROR", "get_file failure: (401)").size(), 1u);
}

TEST_F(CfsTest, KeystoreFailureSendsNoAuthorizationAndLogsOnce) {
    db::add_cfs_user("dave", url, "dev-dave");  // a user row without a token
    api::Broval b("dave", url);
    // Reading the token directly returns nothing and already writes the first of the two log lines
    // counted below.
    EXPECT_EQ(b.get_access_token(), std::nullopt);
    server->put_file("/a.txt", "a");
    server->clear_requests();
    EXPECT_EQ(b.lock_file("/a.txt").status_code(), 401);
    const auto& r = only_request();
    // The header is left out altogether, not sent with an empty token, and the request still goes
    // out with the device id.
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_EQ(r.header("Broval-Client-Id"), "dev-dave");
    auto lines = log_lines(
        "ERROR", "Cannot read 'dave' access token for '" + url + "': Access token not found");
    EXPECT_EQ(lines.size(), 2u) << error_log();  // one per token read: the check and the lock
}

// A credential store that cannot be reached fails the token read with its own error (not a
// keystore error): file operations raise it, the fire-and-forget calls absorb it.
TEST_F(CfsTest, CredentialStoreFailureIsNotMistakenForAMissingToken) {
    // Behaves like an unreachable store; it is installed after SetUp has saved the token in the
    // working one.
    struct DeadStore : keystore::CredentialStore {
        std::optional<std::string> read_secret(const std::string&, const std::string&) override {
            throw keystore::CredentialStoreError("no secret service");
        }
        void write_secret(const std::string&, const std::string&, const std::string&) override {
            throw keystore::CredentialStoreError("no secret service");
        }
    };
    keystore::set_credential_store_for_tests(std::make_shared<DeadStore>());
    api::Broval b(kUser, url);
    EXPECT_THROW(b.get_file("/a.txt", (dir / "a.txt").string()), keystore::CredentialStoreError);
    // Here the same failure turns into an empty result and one log line instead of an exception.
    EXPECT_EQ(b.get_server_settings(), std::nullopt);
    auto lines = log_lines("ERROR", "API.CFS  Cannot get server settings: no secret service");
    EXPECT_EQ(lines.size(), 1u) << error_log();
    EXPECT_NO_THROW(b.post_device_tracking_info());
    EXPECT_EQ(log_lines("WARNING", "Cannot post device tracking info: no secret service").size(),
              1u);
    EXPECT_TRUE(b.is_online());  // the probe carries no token
    EXPECT_TRUE(log_lines("ERROR", "access token for").empty());
    // The failed token read comes before sending, so none of the three earlier calls reached the
    // server.
    EXPECT_EQ(server->requests().size(), 1u);  // only the probe went out
}

TEST_F(CfsTest, TransportFailuresOfFileOperationsRaiseConnectionError) {
    api::Broval b(kUser, url);
    // The upload's local file exists, so post_file gets past opening it and fails at the
    // connection; a missing file would raise system_error instead.
    write_file(dir / "a.txt", "a");
    server->stop();
    EXPECT_THROW(b.get_file("/a.txt", (dir / "b.txt").string()), hc::ConnectionError);
    EXPECT_THROW(b.post_file("/a.txt", (dir / "a.txt").string()), hc::ConnectionError);
    EXPECT_THROW(b.lock_file("/a.txt"), hc::ConnectionError);
    EXPECT_THROW(b.unlock_file("/a.txt", "t"), hc::ConnectionError);
    EXPECT_THROW(b.get_file_metadata("/a.txt"), hc::ConnectionError);
}

TEST_F(CfsTest, SchemeLessCfsUrlReachesTheServerOverHttps) {
    // Cuts off the eight characters of the scheme and keeps host and port.
    std::string bare = url.substr(std::string("https://").size());
    // Users are looked up by name and URL together, so the bare form needs its own row; its
    // separate device id shows which row was used.
    add_user(kUser, bare, "dev-bare", kToken);
    server->put_file("/a.txt", "hello");
    api::Broval b(kUser, bare);
    auto resp = b.get_file("/a.txt", (dir / "a.txt").string());
    EXPECT_EQ(resp.status_code(), 200);
    EXPECT_EQ(read_file(dir / "a.txt"), "hello");
    EXPECT_TRUE(b.is_online());
    b.post_device_tracking_info();
    EXPECT_EQ(server->tracking("dev-bare").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Redirects

// A download redirected elsewhere: the session cookies and the token go only to the host (name,
// port and scheme) they were given for, and plain HTTP is never followed.
TEST_F(CfsTest, DownloadRedirectsCarryCredentialsOnlyToTheirOwnHost) {
    FakeFileServer other(
        {.cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")});
    // Without a certificate this server speaks plain HTTP.
    FakeFileServer plain;
    // The same token and file exist on all three servers, so the answer depends on what the client
    // sends and not on what a server lacks.
    for (FakeFileServer* s : {server.get(), &other, &plain}) {
        s->add_token(kToken, kUser);  // a leaked token would be accepted anywhere
        s->put_file("/b.txt", "moved content");
    }
    other.start();
    plain.start();
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string name;
        std::string location;
        FakeFileServer* target;
        bool credentials;  // expected on the second request
        bool followed;
    };
    // The second case reaches the same server and port by another name: the comparison is on the
    // name as written, not on the machine behind it.
    const Case cases[] = {
        {"same host", url + "/api/v1/fs-content/b.txt", server.get(), true, true},
        {"other host name", "https://localhost:" + port + "/api/v1/fs-content/b.txt", server.get(),
         false, true},
        {"other port", other.base_url() + "/api/v1/fs-content/b.txt", &other, false, true},
        {"plain http", plain.base_url() + "/api/v1/fs-content/b.txt", &plain, false, false},
    };
    api::Broval b(kUser, url);
    b.set_cookies(R"({"SESSION": "s-SECRET"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (FakeFileServer* s : {server.get(), &other, &plain}) s->clear_requests();
        // Only the first request is redirected; the target path b.txt differs, so the follow-up
        // gets the server's own answer.
        server->script({.path = "/api/v1/fs-content/a.txt",
                        .status = 302,
                        .headers = {{"Location", c.location}},
                        .times = 1});
        const std::string local = (dir / (c.name + ".txt")).string();
        if (!c.followed) {
            // A refused redirect looks like a transport failure to the caller and leaves neither
            // the target file nor the temporary one.
            EXPECT_THROW(b.get_file("/a.txt", local), hc::ConnectionError);
            EXPECT_TRUE(plain.requests().empty());
            EXPECT_FALSE(std::filesystem::exists(local));
            EXPECT_FALSE(std::filesystem::exists(local + ".downloading"));
            continue;
        }
        auto resp = b.get_file("/a.txt", local);
        auto seen = c.target->requests_to("/api/v1/fs-content/b.txt");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].has_header("Cookie"), c.credentials);
        EXPECT_EQ(seen[0].has_header("Authorization"), c.credentials);
        // Without the token the target answers 401, which is passed on as it is; the redirect
        // itself was still followed.
        EXPECT_EQ(resp.status_code(), c.credentials ? 200 : 401);
        if (c.credentials) {
            EXPECT_EQ(read_file(local), "moved content");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cookies

TEST_F(CfsTest, CookiesComeFromTheDatabaseAndAreReplacedAsAWhole) {
    auto id = db::get_cfs_local_user_id(kUser, url);
    // Stored with b before a: the header must follow the order of the stored text, not sort the
    // names.
    db::set_cookies(*id, R"({"b": "2", "a": "1"})");
    server->put_file("/a.txt", "a");
    api::Broval b(kUser, url);
    b.get_file_metadata("/a.txt");
    EXPECT_EQ(only_request().header("Cookie"), "b=2; a=1");

    // Concurrent replacement: every request carries one whole map, never a mix.
    const std::vector<std::string> maps = {R"({"x": "1", "y": "1"})", R"({"x": "2", "y": "2"})"};
    b.set_cookies(maps[0]);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) b.set_cookies(maps[i % 2]);
    });
    for (int i = 0; i < 20; ++i) b.get_file_metadata("/a.txt");
    // Set before the join; the setter loops until it sees the flag, so the other order would wait
    // forever.
    stop = true;
    setter.join();
    std::set<std::string> seen;
    auto requests = server->requests();
    // Starts at 1 because request 0 is the earlier one with the database cookies b=2; a=1.
    for (std::size_t i = 1; i < requests.size(); ++i) seen.insert(requests[i].header("Cookie"));
    // A mixed header such as x=1; y=2 would fail. Which of the maps appear, and how often, depends
    // on timing and is not checked.
    for (const auto& c : seen) EXPECT_TRUE(c == "x=1; y=1" || c == "x=2; y=2") << c;

    // Bad text is reported to the caller at once rather than at the next request.
    EXPECT_THROW(b.set_cookies("not json"), quillet::json_read::Error);
}

// ---------------------------------------------------------------------------------------------
// Reachability probe

TEST_F(CfsTest, IsOnlineAnswersFromStatusAndBodyAndNeverRaises) {
    struct Case {
        const char* name;
        // Empty leaves the fake server's own answer in place.
        std::optional<quillet::testing::ScriptedResponse> script;
        bool expected;
        const char* level;  // log line expected, or null
        std::string text;
    };
    const std::string probe = "/downloads/test/bv-client-check.txt";
    // Surrounding white space is ignored when comparing and in the log. The expected text for the
    // long body ends in a quote and a newline, which shows that the line stops after 50 of the 80
    // bytes.
    const Case cases[] = {
        {"real answer", std::nullopt, true, nullptr, ""},
        {"crlf and blanks", {{.path = probe, .body = "  Broval Connect\r\n"}}, true, nullptr, ""},
        {"other text",
         {{.path = probe, .body = "  <html>maintenance page</html>\n"}},
         false,
         "WARNING",
         "Unexpected ping status code or content(first 50 bytes): 200 '<html>maintenance "
         "page</html>'"},
        {"long text is cut",
         {{.path = probe, .body = std::string(80, 'x')}},
         false,
         "WARNING",
         "(first 50 bytes): 200 '" + std::string(50, 'x') + "'\n"},
        {"right text, wrong status",
         {{.path = probe, .status = 503, .body = "Broval Connect"}},
         false,
         "WARNING",
         "(first 50 bytes): 503 'Broval Connect'"},
        {"dropped connection",
         {{.path = probe, .action = ScriptAction::drop}},
         false,
         "INFO",
         "Failed ping: "},
    };
    api::Broval b(kUser, url);
    for (const auto& c : cases) {
        server->clear_scripts();
        server->clear_requests();
        if (c.script) server->script(*c.script);
        // The log grows over the cases, so only the part after this offset belongs to the current
        // one.
        std::size_t before = error_log().size();
        EXPECT_EQ(b.is_online(), c.expected) << c.name;
        std::string added = error_log().substr(before);
        std::vector<std::string> ours;  // this module's lines
        std::istringstream in(added);
        // Keeps this module's lines and puts back the newline that getline removes, since one
        // expected text ends with it.
        for (std::string line; std::getline(in, line);)
            if (line.find(" API.CFS ") != std::string::npos) ours.push_back(line + "\n");
        if (c.level) {
            ASSERT_EQ(ours.size(), 1u) << c.name << "\n" << added;
            EXPECT_NE(ours[0].find(c.text), std::string::npos) << c.name << "\n" << added;
            EXPECT_EQ(ours[0].rfind(std::string(c.level) + " ", 0), 0u) << c.name << "\n" << added;
        } else {
            EXPECT_TRUE(ours.empty()) << c.name << "\n" << added;
        }
        const auto& r = only_request();
        EXPECT_EQ(r.method, "GET") << c.name;
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.header("Accept-Encoding"), "*");
        // The probe goes out bare: no token, device id or action source, and a User-Agent other
        // than the application's own.
        for (const char* h : {"Authorization", "Broval-Client-Id", "X-Broval-Action-Source"})
            EXPECT_FALSE(r.has_header(h)) << c.name << " " << h;
        EXPECT_NE(r.header("User-Agent"), quillet::get_user_agent_string());
    }
}

// A huge answer to the probe is judged from its first bytes: the rest is never waited for (here it
// never comes) nor held.
TEST_F(CfsTest, IsOnlineJudgesAHugeAnswerFromItsFirstBytes) {
    hc::set_low_speed_time_for_tests(3);  // without the cut the probe would fail after 3 s
    const std::string probe = "/downloads/test/bv-client-check.txt";
    const std::string body_start = "Broval Connect";
    struct Case {
        const char* name;
        quillet::testing::ScriptedResponse script;
    };
    // Both bodies begin with the right words but go on. The first stops after 262144 of its
    // 1048590 bytes; the second unpacks to a little over 16 MiB.
    const Case cases[] = {
        {"stalls after 256 KiB",
         {.path = probe,
          .action = ScriptAction::stall,
          .body = body_start + std::string(1 << 20, 'x'),
          .stall_after = 256 * 1024}},
        {"gzip bomb",
         {.path = probe, .body = body_start + std::string(16 << 20, 'x'), .gzip = true}},
    };
    api::Broval b(kUser, url);
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear_scripts();
        server->script(c.script);
        EXPECT_FALSE(b.is_online());
        ++n;
        // The marker has 14 characters, so 36 more fill the 50 that are logged.
        const std::string warning =
            "Unexpected ping status code or content(first 50 bytes): 200 '" + body_start +
            std::string(36, 'x') + "'";
        // The log is not cleared between cases and both give the same warning, so the count must
        // equal the number of probes so far.
        EXPECT_EQ(log_lines("WARNING", warning).size(), n) << error_log();
        // This line would mean that the probe had run into the time limit instead of judging the
        // bytes it had.
        EXPECT_TRUE(log_lines("INFO", "Failed ping").empty()) << error_log();
    }
}

TEST_F(CfsTest, AProbeOfAStallingServerEndsWhenCancelled) {
    // The server goes silent after the headers; without the cancel the probe would wait for the
    // low-speed rule (a minute).
    server->script({.path = "/downloads/test/bv-client-check.txt",
                    .action = ScriptAction::stall,
                    .body = std::string(1024, 'x'),
                    .stall_after = 1});
    api::Broval b(kUser, url);
    // The flag is shared with the probe, which runs on another thread and has to notice it while
    // it waits.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    // is_online blocks until it has an answer, so it needs its own thread for the cancel to come
    // from this one.
    auto probing = std::async(std::launch::async, [&] { return b.is_online(cancel); });
    // Cancelled once the server has the request.
    ASSERT_TRUE(quillet::testing::eventually([&] { return !server->requests().empty(); }));
    cancel->store(true);
    EXPECT_FALSE(probing.get());
    // 30 seconds lies well below the minute of the low-speed rule, yet leaves room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(CfsTest, IsOnlineIsFalseWhenNothingListens) {
    api::Broval b(kUser, url);
    server->stop();
    EXPECT_FALSE(b.is_online());
    auto lines = log_lines("INFO", "Failed ping: ");
    EXPECT_EQ(lines.size(), 1u) << error_log();
    // A probe's transport failure is not an error of the HTTP client's log either.
    EXPECT_TRUE(log_lines("ERROR", "").empty()) << error_log();
}

// ---------------------------------------------------------------------------------------------
// Server settings and device tracking

TEST_F(CfsTest, ServerSettings) {
    api::Broval b(kUser, url);
    server->set_sample_rate(0.25);
    // The result is the content of the answer's settings member, so sentrySampleRate is read
    // directly from it.
    auto settings = b.get_server_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_DOUBLE_EQ(settings->at("sentrySampleRate").get<double>(), 0.25);
    {
        const auto& r = only_request();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/v5/settings");
        EXPECT_EQ(r.header("Broval-Client-Revision"), quillet::get_client_revision());
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_FALSE(r.has_header("Cookie"));
        // These requests ask for the connection to be closed, unlike the file operations with
        // Keep-Alive.
        expect_common_headers(r, kDevice, "close");
    }

    // Three kinds of bad answer differ: status 500 gives an empty result and a warning, text that
    // is not JSON raises HTTPClientError, and JSON without settings raises runtime_error.
    server->script({.path = "/v5/settings", .status = 500, .body = "{}", .times = 1});
    EXPECT_EQ(b.get_server_settings(), std::nullopt);
    EXPECT_EQ(log_lines("WARNING", "API.CFS  Cannot get server settings: 500").size(), 1u);

    server->script({.path = "/v5/settings", .body = "<html>oops</html>", .times = 1});
    EXPECT_THROW(b.get_server_settings(), hc::HTTPClientError);
    server->script({.path = "/v5/settings", .body = R"({"other": 1})", .times = 1});
    EXPECT_THROW(b.get_server_settings(), std::runtime_error);
    // An answer beyond the bound is refused, even one that would parse.
    server->script({.path = "/v5/settings",
                    .body = R"({"settings": {"sentrySampleRate": 0.5}, "pad": ")" +
                            std::string(hc::MAX_CONTENT_SIZE, ' ') + R"("})",
                    .times = 1});
    EXPECT_EQ(b.get_server_settings(), std::nullopt);
    // An over-long answer is logged at INFO like a transport failure, hence the count of 2 for the
    // same text after the server stops.
    EXPECT_EQ(log_lines("INFO", "Failed while getting server settings: ").size(), 1u);

    // A document nested a million levels deep (2 MB, a few KB on the wire) is refused as
    // not JSON; reading or copying such a value would overflow the stack.
    const std::size_t levels = 1'000'000;
    server->script({.path = "/v5/settings",
                    .body = R"({"settings": )" + std::string(levels, '[') +
                            std::string(levels, ']') + "}",
                    .gzip = true,
                    .times = 1});
    EXPECT_THROW(b.get_server_settings(), hc::HTTPClientError);

    server->stop();
    EXPECT_EQ(b.get_server_settings(), std::nullopt);
    EXPECT_EQ(log_lines("INFO", "Failed while getting server settings: ").size(), 2u);
}

TEST_F(CfsTest, DeviceTrackingPostsTheDeviceAndRaisesNothing) {
    api::Broval b(kUser, url);
    // Cookies are set so that their absence from the tracking request below means something.
    b.set_cookies(R"({"SESSION": "s1"})");
    b.post_device_tracking_info();
    auto bodies = server->tracking(kDevice);
    ASSERT_EQ(bodies.size(), 1u);
    // The body depends on the machine that runs the test, so the expected text is built from the
    // same host information.
    auto host = quillet::get_host_info();
    const auto& r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, std::string("/rest/public/1.0/device/") + kDevice);
    EXPECT_EQ(r.body, R"({"deviceType": "BQT", "clientType": ")" + host.app +
                          R"(", "clientVersion": ")" + quillet::get_version_display() +
                          R"(", "clientOs": ")" + host.os + R"(", "description": ")" +
                          host.node_name + "\"}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("Cookie"));
    expect_common_headers(r);
    EXPECT_EQ(log_lines("INFO", std::string("post_device_tracking_info: ") + kDevice).size(), 1u);
    // The logged form uses single quotes while the sent body is JSON; both start with the same two
    // fields.
    EXPECT_EQ(log_lines("INFO", "Tracking: {'deviceType': 'BQT', 'clientType': 'BQT'").size(), 1u);

    server->script({.path = std::string("/rest/public/1.0/device/") + kDevice, .status = 502});
    EXPECT_NO_THROW(b.post_device_tracking_info());
    EXPECT_EQ(log_lines("WARNING", "Cannot post device tracking info: 502").size(), 1u);

    server->stop();
    EXPECT_NO_THROW(b.post_device_tracking_info());
    // The search text is the common start of both warnings, so the 502 line counts again along
    // with the connection failure.
    EXPECT_EQ(log_lines("WARNING", "Cannot post device tracking info: ").size(), 2u);
}

TEST_F(CfsTest, DeviceTrackingWithoutDeviceIdLogsOneErrorAndSendsNothing) {
    api::Broval b("nobody", url);  // no user row: no device id
    EXPECT_EQ(b.uuid(), "");
    b.post_device_tracking_info();
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(log_lines("ERROR", "uuid not found for user: nobody cfs: " + url).size(), 1u);
    // The empty text counts all error lines, so the missing id must not cause a second one, such
    // as a failed token read.
    EXPECT_EQ(log_lines("ERROR", "").size(), 1u) << error_log();
}

// ---------------------------------------------------------------------------------------------
// Secrets in logs

TEST_F(CfsTest, NeitherTokensNorCookieValuesReachTheLogs) {
    // Used both as a cookie the client sends and as one the server sets, so request and response
    // logging are both covered.
    const std::string cookie_secret = "sess-9d8f7a6b5c4d3e2f";
    server->put_file("/a.txt", "a");
    server->script({.path = "/api/v1/fs-content/missing.txt",
                    .status = 401,
                    .headers = {{"Set-Cookie", "JSESSIONID=" + cookie_secret + "; Secure"}},
                    .times = 1});
    api::Broval b(kUser, url);
    b.set_cookies(R"({"JSESSIONID": ")" + cookie_secret + R"(", "theme": "dark"})");
    write_file(dir / "a.txt", "a");

    // Runs each kind of request once, with a failed download in addition, since get_file logs the
    // response headers on failure.
    b.get_file("/a.txt", (dir / "got.txt").string());
    b.get_file("/missing.txt", (dir / "m.txt").string());
    b.post_file("/a.txt", (dir / "a.txt").string());
    auto lock = b.lock_file("/a.txt");
    b.get_file_metadata("/a.txt");
    b.unlock_file("/a.txt", lock.json().value("lock_token", ""));
    b.post_device_tracking_info();
    b.get_server_settings();
    b.is_online();
    // Two downloads, one upload, lock, metadata, unlock, tracking, settings and probe make nine.
    // Without this count, calls that sent nothing would let the searches below pass for no reason.
    ASSERT_EQ(server->requests().size(), 9u);

    std::string logs_text = all_logs();
    EXPECT_EQ(logs_text.find(kToken), std::string::npos) << logs_text;
    EXPECT_EQ(logs_text.find(cookie_secret), std::string::npos) << logs_text;
    // The plain value of the second cookie must be masked too, not only values that look like
    // secrets.
    EXPECT_EQ(logs_text.find("dark"), std::string::npos) << logs_text;
    // The cookie names are shown, their values masked.
    EXPECT_EQ(log_lines("INFO", "get_file url: " + url +
                                    "/api/v1/fs-content/a.txt and cookies {'JSESSIONID': "
                                    "'***', 'theme': '***'}")
                  .size(),
              1u)
        << error_log();
    EXPECT_EQ(log_lines("INFO", "post_file url: " + url +
                                    "/api/v1/fs-content/a.txt and cookies {'JSESSIONID': "
                                    "'***', 'theme': '***'}")
                  .size(),
              1u);
    auto failure = log_lines("ERROR", "get_file failure: (401)");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_NE(failure[0].find("'Set-Cookie': '***'"), std::string::npos) << failure[0];
}

// ---------------------------------------------------------------------------------------------
// Object cache

TEST_F(CfsTest, CacheKeepsOneObjectPerUserKeyEvenWithConcurrentFirstCalls) {
    add_user("bob", url, "dev-bob", "tok-bob");
    // Sized in advance, so each thread writes its own element and nothing is moved while they run.
    std::vector<std::shared_ptr<api::Broval>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = api::get_broval_obj(kUser, url); });
    for (auto& t : threads) t.join();
    // All eight must hold the same object, even if several threads found the cache empty at once.
    for (const auto& obj : got) EXPECT_EQ(obj.get(), got[0].get());
    EXPECT_EQ(got[0]->uuid(), kDevice);
    EXPECT_EQ(got[0]->user(), kUser);

    auto bob = api::get_broval_obj("bob", url);
    EXPECT_NE(bob.get(), got[0].get());
    EXPECT_EQ(bob->uuid(), "dev-bob");
    // The URL is compared as text: a trailing slash alone makes another key and another object.
    EXPECT_NE(api::get_broval_obj(kUser, url + "/").get(), got[0].get());

    // Removal drops the cache's reference to this one object; bob's entry stays, as the last check
    // shows.
    api::remove_from_cfs_cache(kUser, url);
    auto fresh = api::get_broval_obj(kUser, url);
    EXPECT_NE(fresh.get(), got[0].get());
    EXPECT_EQ(got[0]->uuid(), kDevice);  // holders keep their object
    EXPECT_EQ(api::get_broval_obj("bob", url).get(), bob.get());
}

TEST_F(CfsTest, CacheReadsTheDevelopmentSettingWhenTheObjectIsMade) {
    quillet::LocalConfig dev;
    dev.development = true;
    // Must be set before the first get_broval_obj, since the setting is read when the object is
    // built.
    quillet::set_local_config_for_tests(dev);
    auto obj = api::get_broval_obj(kUser, url);
    EXPECT_EQ(obj->api(), "public-api");
    server->put_file("/a.txt", "a");
    EXPECT_EQ(obj->get_file("/a.txt", (dir / "a.txt").string()).status_code(), 200);
    EXPECT_EQ(only_request().target, "/public-api/v1/fs-content/a.txt");

    // The word is fixed for the object's life.
    quillet::set_local_config_for_tests(quillet::LocalConfig{});
    // The new setting has no effect on the cached object; after its removal the next call builds
    // one that reads it.
    EXPECT_EQ(api::get_broval_obj(kUser, url)->api(), "public-api");
    api::remove_from_cfs_cache(kUser, url);
    EXPECT_EQ(api::get_broval_obj(kUser, url)->api(), "api");
}

TEST_F(CfsTest, ModuleTrackingPostsEveryCachedObjectDespiteFailures) {
    add_user("bob", url, "dev-bob", "tok-bob");
    // Bob's token is known to the keystore from add_user but not yet to this server.
    server->add_token("tok-bob", "bob");
    // This object shares the cache with two good ones, so its failure must not stop the loop over
    // them.
    api::get_broval_obj("nobody", url);  // no device id: logs and sends nothing
    api::get_broval_obj(kUser, url);
    api::get_broval_obj("bob", url);
    api::post_device_tracking_info();
    EXPECT_EQ(server->tracking(kDevice).size(), 1u);
    EXPECT_EQ(server->tracking("dev-bob").size(), 1u);
    // One request for each of the two users with a device id; the third object adds none.
    EXPECT_EQ(server->requests().size(), 2u);
}

}  // namespace
