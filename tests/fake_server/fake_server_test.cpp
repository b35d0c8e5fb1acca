// The stand-in file server, driven in-process over real TLS.
#include "fake_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::string_literals;
using quillet::testing::FakeClock;
using quillet::testing::FakeFileServer;
using quillet::testing::FakeFileServerOptions;
using quillet::testing::ScriptAction;
using quillet::testing::ScriptedResponse;
using quillet::testing::TempDir;
using quillet::testing::test_pki;

namespace {

// Percent-encodes every byte except letters, digits, "_", ".", "-", "~" and "/", as the service
// does for server paths.
std::string encode_path(const std::string& p) {
    // Indexed by the high and then the low four bits of a byte: a space (0x20) becomes "%20", and
    // "ä", two bytes in UTF-8, becomes "%C3%A4".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be read as unsigned: where plain char is signed, a byte above 0x7F would be
    // negative, which std::isalnum does not allow and which would make c >> 4 a negative index.
    for (unsigned char c : p) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Builds the one header form that the API endpoints accept. The scheme word and the oauth_version
// field are both needed; EveryEndpointButTheOnlineCheckNeedsAKnownToken sends headers lacking one
// or the other and gets 401.
httplib::Headers auth(const std::string& token) {
    return {{"Authorization", "OAUTH oauth_token=" + token + ",oauth_version=2.0"}};
}

// An empty token asks for a new lock, the current token renews or releases one. The timeout is in
// seconds and is always written, so a test of the server's own default has to spell out its body
// by hand.
std::string lock_body(const std::string& action, const std::string& token, int timeout = 660) {
    return json{{"action", action}, {"lock_timeout", timeout}, {"lock_token", token}}.dump();
}

// Runs one server per test, since GoogleTest builds a new fixture object for each. Tests send
// requests through client() and then look at the same state through server_ directly, so an answer
// is checked against what was really stored, locked or logged.
class FakeServerTest : public ::testing::Test {
  protected:
    // Giving a certificate and key makes this server speak TLS; servers built without them in the
    // tests below answer plain HTTP. The server has to be started before client() is used, because
    // that reads the port.
    FakeServerTest()
        : server_(FakeFileServerOptions{.cert_file = test_pki("server-chain.pem"),
                                        .key_file = test_pki("server-key.pem")}) {
        server_.add_token("tok-alice", "alice");
        server_.add_token("tok-bob", "bob");
        server_.start();
    }

    // A client of the server; its time limits are long unless a test shortens the read time on
    // purpose, since a loaded machine can take seconds to run the server's threads.
    std::unique_ptr<httplib::SSLClient> client(time_t read_sec = 30, time_t read_usec = 0) {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_.port());
        c->set_ca_cert_path(test_pki("ca.pem"));
        c->enable_server_certificate_verification(true);
        c->set_url_encode(false);  // targets go on the wire exactly as the tests write them
        c->set_read_timeout(read_sec, read_usec);
        c->set_connection_timeout(30);
        return c;
    }

    // Sends one lock or unlock request and hands back the raw result. The result holds no response
    // if the transport failed, so a caller must test it before reading the status wherever that
    // can happen.
    httplib::Result lock(const std::string& path, const std::string& user_token,
                         const std::string& action, const std::string& lock_token,
                         int timeout = 660) {
        // The path is encoded here, so callers pass the plain name, the same one they give to
        // server_.lock_of() and server_.file_content().
        return client()->Post("/api/v1/fs" + encode_path(path), auth(user_token),
                              lock_body(action, lock_token, timeout), "application/json");
    }

    // Asks for a file's metadata as the given user; the answer depends on who asks. The endpoint
    // is a POST that carries the intended method in "_method" and the path unencoded in JSON. A
    // status other than 200 gives a JSON null instead of an object, so a caller that compares a
    // member with true or false sees a mismatch.
    json metadata(const std::string& path, const std::string& user_token) {
        auto r =
            client()->Post("/rest/public/1.0/fsi", auth(user_token),
                           json{{"_method", "GET"}, {"path", path}}.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r || r->status != 200) return nullptr;
        return json::parse(r->body);
    }

    // Shared by all helpers of the fixture and of the fixtures derived from it. Scripts, locks,
    // the request log and kept reports live in it, so they last for one test only.
    FakeFileServer server_;
};

// ---- files ----

TEST_F(FakeServerTest, UploadAndDownloadRoundTripOverTlsWithEncodedPaths) {
    // Holds the characters that break a target if sent raw: "#" would begin a fragment, "%" an
    // escape, a space would end the target, and the accented letters are two bytes each in UTF-8.
    const std::string path = "/Team Docs/Q1 #3 100% Übersicht café.txt";
    // The "s" suffix takes the length from the literal; built from a plain char pointer, the
    // string would end at the NUL. The space after \xfe also matters, since a hex digit there
    // would be read as part of the escape.
    const std::string content = "line one\r\n\0binary\xff\xfe tail"s;  // NUL included
    server_.put_file(path, "old text");
    EXPECT_EQ(server_.file_version(path), 1);

    // Both prefixes reach the same store. The prefix is appended to the content, so the second
    // round cannot pass on what the first one left behind.
    for (const std::string api : {"api", "public-api"}) {
        SCOPED_TRACE(api);
        const std::string url = "/" + api + "/v1/fs-content" + encode_path(path);
        auto up = client()->Post(url, auth("tok-alice"), content + api, "text/plain");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, 200);

        auto down = client()->Get(url, auth("tok-alice"));
        ASSERT_TRUE(down);
        EXPECT_EQ(down->status, 200);
        EXPECT_EQ(down->body, content + api);
        EXPECT_EQ(server_.file_content(path), content + api);
    }
    // Stored under its decoded name inside the store, and every upload is a new version.
    EXPECT_TRUE(
        fs::is_regular_file(server_.store() / "Team Docs" / "Q1 #3 100% Übersicht café.txt"));
    // put_file made version 1, and the uploads under the two prefixes made 2 and 3.
    EXPECT_EQ(server_.file_version(path), 3);
    // The replacement leaves no temporary files behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(server_.store() / "Team Docs"),
                            fs::directory_iterator()),
              1);
    // The log keeps the target as sent and the path decoded.
    const auto log = server_.requests_to("/api/v1/fs-content" + path, "GET");
    // Two uploads and two downloads were logged. The path leaves those under "api", and the method
    // leaves the one download. The lookup takes the decoded path, although the target was sent
    // encoded.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/api/v1/fs-content" + encode_path(path));
}

TEST_F(FakeServerTest, DownloadOfMissingFileIs404AndUploadCreatesIt) {
    auto miss = client()->Get("/api/v1/fs-content/nothing/here.txt", auth("tok-alice"));
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->status, 404);

    // Neither folder exists yet, so the upload has to create them as well as the file.
    auto up = client()->Post("/api/v1/fs-content/new/folder/file.bin", auth("tok-alice"),
                             std::string(200'000, 'z'), "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    auto down = client()->Get("/api/v1/fs-content/new/folder/file.bin", auth("tok-alice"));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body, std::string(200'000, 'z'));
    // The refused download must not have left an entry behind, so the upload is the first version
    // and not the second.
    EXPECT_EQ(server_.file_version("/new/folder/file.bin"), 1);
}

TEST_F(FakeServerTest, PathsLeavingTheStoreAreRefused) {
    // A second directory beside the store. Its file shows whether a read or a write got out: its
    // text must not turn up in an answer, and it must be unchanged at the end.
    TempDir outside;
    quillet::testing::write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside.path(), server_.store() / "link");
    // This file really exists, so "/../inside.txt" would find it if ".." at the top were simply
    // ignored. The 400 shows that such a path is refused, not shortened.
    server_.put_file("/inside.txt", "inside");

    // Beyond plain "..", the list has it percent-encoded in both cases, and with an encoded slash,
    // so the check must work on the decoded path. "%zz" is no hex escape, "%C3%28" decodes to a
    // lead byte without its continuation byte, which is not UTF-8, and the last two name no file
    // at all.
    const std::vector<std::string> bad = {
        "/../inside.txt",
        "/a/../../etc/passwd",
        "/a/%2E%2E/%2e%2e/etc/passwd",
        "/%2e%2e%2Fsecret.txt",
        "/link/secret.txt",  // a link inside the store pointing out of it
        "/bad%zzescape",
        "/nul%00byte.txt",
        "/bad%C3%28utf8.txt",
        "/",
        "",
    };
    for (const auto& p : bad) {
        SCOPED_TRACE(p);
        auto get = client()->Get("/api/v1/fs-content" + p, auth("tok-alice"));
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 400);
        // Two of the paths contain the word themselves, so this also means that the error text
        // does not echo the path.
        EXPECT_EQ(get->body.find("secret"), std::string::npos);
        auto up =
            client()->Post("/api/v1/fs-content" + p, auth("tok-alice"), "overwrite", "text/plain");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, 400);
        // A well-formed path to a missing file gets 404 from this endpoint, so 400 means that the
        // path itself was refused before a file was looked for.
        auto lk2 = client()->Post("/api/v1/fs" + p, auth("tok-alice"), lock_body("lock", ""),
                                  "application/json");
        ASSERT_TRUE(lk2);
        EXPECT_EQ(lk2->status, 400);
    }
    EXPECT_EQ(quillet::testing::read_file(outside / "secret.txt"), "secret");
    // The direct accessor gives an empty result for such a path, although the file it would lead
    // to exists.
    EXPECT_FALSE(server_.file_content("/../inside.txt"));
    // The metadata endpoint takes the path unencoded in its body and refuses the same way.
    auto meta = client()->Post("/rest/public/1.0/fsi", auth("tok-alice"),
                               json{{"_method", "GET"}, {"path", "/../inside.txt"}}.dump(),
                               "application/json");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, 400);
    // The class's own setter keeps to the same path rule as the endpoints, but reports a breach by
    // exception, since there is no response to carry a status.
    EXPECT_THROW(server_.put_file("/a/../../x", "x"), std::invalid_argument);
}

// ---- authentication ----

TEST_F(FakeServerTest, EveryEndpointButTheOnlineCheckNeedsAKnownToken) {
    server_.put_file("/f.txt", "x");
    struct Endpoint {
        std::string method, path, body;
    };
    // The requests are complete and valid, so that each one answers 200 once the token is good;
    // otherwise a 401 could hide another mistake. The upload comes before the lock, and both are
    // made as the same user.
    const std::vector<Endpoint> endpoints = {
        {"GET", "/api/v1/fs-content/f.txt", ""},
        {"POST", "/public-api/v1/fs-content/f.txt", "new"},
        {"POST", "/api/v1/fs/f.txt", lock_body("lock", "")},
        {"POST", "/rest/public/1.0/fsi", R"({"_method": "GET", "path": "/f.txt"})"},
        {"POST", "/rest/public/1.0/device/1b4e28ba-2fa1-11d2-883f-0016d3cca427", R"({"a": 1})"},
        {"GET", "/v5/settings", ""},
    };
    // Each entry misses on one point. "other scheme" and "no version" carry a token the server
    // knows, so it is the form of the header that gets them refused.
    const std::vector<std::pair<std::string, httplib::Headers>> bad_auth = {
        {"none", {}},
        {"unknown token", auth("tok-mallory")},
        {"other scheme", {{"Authorization", "Bearer tok-alice"}}},
        {"no version", {{"Authorization", "OAUTH oauth_token=tok-alice"}}},
        {"empty token", {{"Authorization", "OAUTH oauth_token=,oauth_version=2.0"}}},
    };
    // GET requests carry no body, so the body field of those endpoints is not sent.
    auto send = [&](const Endpoint& e, const httplib::Headers& h) {
        return e.method == "GET" ? client()->Get(e.path, h)
                                 : client()->Post(e.path, h, e.body, "application/json");
    };
    // The bad headers go first and the good token last. The final 200 proves that the same request
    // was fine apart from its header, and the upload's "new" can only come from that last round.
    for (const auto& e : endpoints) {
        for (const auto& [name, headers] : bad_auth) {
            SCOPED_TRACE(e.path + " with " + name);
            auto r = send(e, headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401);
        }
        SCOPED_TRACE(e.path + " with a good token");
        auto ok = send(e, auth("tok-alice"));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200);
    }
    EXPECT_EQ(server_.file_content("/f.txt"), "new");  // only the authorised upload landed

    // The server is running at this point: a token can be withdrawn between two requests without a
    // restart.
    server_.remove_token("tok-alice");
    auto gone = client()->Get("/v5/settings", auth("tok-alice"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 401);
}

TEST_F(FakeServerTest, OnlineCheckAnswersWithoutAuthentication) {
    auto r = client()->Get("/downloads/test/bv-client-check.txt",
                           {{"Connection", "close"}, {"Accept-Encoding", "*"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "Broval Connect\n");
}

TEST_F(FakeServerTest, SettingsCarryTheConfiguredSampleRate) {
    // Asks the server anew on every call, so the second value shows that a change takes effect
    // while it runs. The checks are EXPECT and not ASSERT because a fatal assertion returns
    // without a value, which a lambda returning double does not allow.
    auto rate = [&] {
        auto r = client()->Get("/v5/settings", auth("tok-bob"));
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        return json::parse(r->body).at("settings").at("sentrySampleRate").get<double>();
    };
    EXPECT_DOUBLE_EQ(rate(), 1.0);
    server_.set_sample_rate(0.25);
    EXPECT_DOUBLE_EQ(rate(), 0.25);

    // No certificate is given here, so this server speaks plain HTTP, which the base URL below
    // confirms. The option sets the rate from the start, whereas set_sample_rate changes it later.
    FakeFileServer other(FakeFileServerOptions{.sample_rate = 0.5});
    other.add_token("t");
    other.start();
    httplib::Client plain("127.0.0.1", other.port());
    auto r = plain.Get("/v5/settings", auth("t"));
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(json::parse(r->body)["settings"]["sentrySampleRate"].get<double>(), 0.5);
    EXPECT_EQ(other.base_url(), "http://127.0.0.1:" + std::to_string(other.port()));
}

TEST_F(FakeServerTest, ClientsWithoutTheTestCaRefuseTheCertificate) {
    httplib::SSLClient c("127.0.0.1", server_.port());
    c.set_ca_cert_path(test_pki("server-key.pem"));  // not a CA: nothing to trust
    c.enable_server_certificate_verification(true);
    auto r = c.Get("/downloads/test/bv-client-check.txt");
    // The handshake fails, so there is no response and no status to look at. The request after it,
    // from a client that knows the test CA, shows that the server itself was answering.
    EXPECT_FALSE(r);
    EXPECT_EQ(client()->Get("/downloads/test/bv-client-check.txt")->status, 200);
}

// ---- locks ----

class FakeServerLockTest : public FakeServerTest {
  protected:
    // The members are ready when this body runs, and the base class has already started the
    // server. From here on, time for the locks moves only when a test advances it.
    FakeServerLockTest() { quillet::set_clock(clock_); }
    // Takes the fake clock out again so that it does not stay set for later tests in the same
    // process. This body runs before the base class destroys the server.
    ~FakeServerLockTest() override { quillet::set_clock(nullptr); }
    // Ownership is shared with whatever set_clock keeps, while the tests use this pointer to
    // advance the same clock.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(FakeServerLockTest, LockRenewConflictExpiryAndUnlock) {
    const std::string path = "/shared/plan ä.docx";
    server_.put_file(path, "v1");

    // Time 0 of this test: with the helper's default of 660 seconds, the lock would end at 660.
    auto first = lock(path, "tok-alice", "lock", "");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const auto token = json::parse(first->body).at("lock_token").get<std::string>();
    EXPECT_FALSE(token.empty());
    // The owner is the user name that add_token tied to the token, not the token itself.
    EXPECT_EQ(server_.lock_of(path)->owner, "alice");

    // Another holder is refused while the lock lives; its metadata says it may not edit.
    auto other = lock(path, "tok-bob", "lock", "");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 423);
    // "locked" says the same to everyone, while "canUserLockFile" depends on the asker: false for
    // bob, yet true for alice, who holds the lock.
    EXPECT_EQ(metadata(path, "tok-bob")["canUserLockFile"], false);
    EXPECT_EQ(metadata(path, "tok-bob")["locked"], true);
    EXPECT_EQ(metadata(path, "tok-alice")["canUserLockFile"], true);
    // Uploads obey the lock too. The refused text must not reach the store, so the content is
    // checked and not just the status.
    auto bob_upload = client()->Post("/api/v1/fs-content" + encode_path(path), auth("tok-bob"),
                                     "bob's text", "application/octet-stream");
    ASSERT_TRUE(bob_upload);
    EXPECT_EQ(bob_upload->status, 423);
    EXPECT_EQ(server_.file_content(path), "v1");
    // No lock token goes with the upload; being the user who owns the lock is enough.
    auto alice_upload = client()->Post("/api/v1/fs-content" + encode_path(path), auth("tok-alice"),
                                       "alice's text", "application/octet-stream");
    ASSERT_TRUE(alice_upload);
    EXPECT_EQ(alice_upload->status, 200);

    // Renewing with the current token keeps it and restarts the lifetime.
    clock_->advance(600);
    // The clock stands at 600, so the lock now runs until 600 + 660 = 1260.
    auto renew = lock(path, "tok-alice", "lock", token);
    ASSERT_TRUE(renew);
    ASSERT_EQ(renew->status, 200);
    EXPECT_EQ(json::parse(renew->body)["lock_token"], token);
    clock_->advance(600);
    // At 1200 the first end, 660, is long past. Only the renewed end at 1260 explains that bob is
    // still refused.
    EXPECT_EQ(lock(path, "tok-bob", "lock", "")->status, 423);

    // Once it expires, someone else gets a new lock.
    clock_->advance(61);
    // 600 + 600 + 61 = 1261, one second beyond the renewed end.
    EXPECT_FALSE(server_.lock_of(path));
    EXPECT_EQ(metadata(path, "tok-bob")["locked"], false);
    EXPECT_EQ(metadata(path, "tok-bob")["canUserLockFile"], true);
    auto bob = lock(path, "tok-bob", "lock", "");
    ASSERT_TRUE(bob);
    ASSERT_EQ(bob->status, 200);
    const auto bob_token = json::parse(bob->body)["lock_token"].get<std::string>();
    // A new lock has to get a new token, or alice's old one could still be used on bob's lock.
    EXPECT_NE(bob_token, token);

    // Unlock: the stale token is refused, the holder's token releases, then nothing is held.
    EXPECT_EQ(lock(path, "tok-alice", "unlock", token)->status, 423);
    EXPECT_EQ(lock(path, "tok-bob", "unlock", bob_token)->status, 200);
    EXPECT_FALSE(server_.lock_of(path));
    // With no lock left, the same request gets 404, whereas a wrong token on a live lock got 423
    // above.
    EXPECT_EQ(lock(path, "tok-bob", "unlock", bob_token)->status, 404);
}

TEST_F(FakeServerLockTest, LockUsesTheRequestedTimeoutAndTheDefault) {
    server_.put_file("/a.txt", "a");
    server_.put_file("/b.txt", "b");
    ASSERT_EQ(lock("/a.txt", "tok-alice", "lock", "", 30)->status, 200);
    // Written out by hand to leave out "lock_timeout", since lock_body always sends one.
    auto r = client()->Post("/api/v1/fs/b.txt", auth("tok-alice"),
                            R"({"action": "lock", "lock_token": ""})", "application/json");
    ASSERT_EQ(r->status, 200);
    // 31 seconds is past the 30 asked for on a.txt, while b.txt still has its default lifetime to
    // run.
    clock_->advance(31);
    EXPECT_FALSE(server_.lock_of("/a.txt"));
    ASSERT_TRUE(server_.lock_of("/b.txt"));
    // 31 + 628 = 659 seconds: still held. Two more make 661 and the lock is gone, so the pair of
    // checks pins the default to about 660 seconds.
    clock_->advance(628);
    EXPECT_TRUE(server_.lock_of("/b.txt"));
    clock_->advance(2);
    EXPECT_FALSE(server_.lock_of("/b.txt"));
}

TEST_F(FakeServerLockTest, BadLockRequests) {
    server_.put_file("/a.txt", "a");
    // Each entry is a target and a body. The first body is valid and only its file is missing; the
    // others name an existing file but are no JSON, have an unknown action, no action, or a
    // lifetime of zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/fs/missing.txt", lock_body("lock", "")},
        {"/api/v1/fs/a.txt", "not json"},
        {"/api/v1/fs/a.txt", R"({"action": "steal", "lock_token": ""})"},
        {"/api/v1/fs/a.txt", R"({"lock_token": ""})"},
        {"/api/v1/fs/a.txt", R"({"action": "lock", "lock_timeout": 0})"},
    };
    // Matched with the cases by position, so a new case needs its status at the same place here.
    const std::vector<int> expected = {404, 400, 400, 400, 400};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].second);
        auto r =
            client()->Post(cases[i].first, auth("tok-alice"), cases[i].second, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, expected[i]);
    }
    // None of the refused requests may have left a lock on the file.
    EXPECT_FALSE(server_.lock_of("/a.txt"));
    EXPECT_EQ(lock("/a.txt", "tok-alice", "unlock", "whatever")->status, 404);
}

TEST_F(FakeServerLockTest, LockHeldThroughTheClassBlocksTheApi) {
    server_.put_file("/doc.txt", "d");
    // The owner is just a name: "carol" has no token on this server. The third argument is the
    // lifetime, 100 seconds.
    const auto token = server_.lock_file("/doc.txt", "carol", 100);
    // A second owner is refused here by exception, where the API answers 423.
    EXPECT_THROW(server_.lock_file("/doc.txt", "dave"), std::runtime_error);
    EXPECT_EQ(lock("/doc.txt", "tok-alice", "lock", "")->status, 423);
    EXPECT_EQ(metadata("/doc.txt", "tok-alice")["lockedBy"], "carol");
    // The lock clock can also be moved by the server itself (for a server in another process).
    server_.advance_time(101);
    // 101 seconds is past carol's 100, so the way is free, although this test never advances the
    // fixture's fake clock.
    EXPECT_EQ(lock("/doc.txt", "tok-alice", "lock", "")->status, 200);
    // Needs neither the token nor the owner's name, unlike an unlock through the API.
    server_.force_unlock("/doc.txt");
    EXPECT_FALSE(server_.lock_of("/doc.txt"));
    EXPECT_NE(token, "");
}

TEST_F(FakeServerTest, MetadataDescribesTheFile) {
    server_.put_file("/d/report.pdf", "12345");
    const auto m = metadata("/d/report.pdf", "tok-alice");
    EXPECT_EQ(m["path"], "/d/report.pdf");
    EXPECT_EQ(m["name"], "report.pdf");
    // The size is counted in bytes of content: "12345" gives 5.
    EXPECT_EQ(m["size"], 5);
    EXPECT_EQ(m["locked"], false);
    EXPECT_EQ(m["canUserLockFile"], true);

    auto missing =
        client()->Post("/rest/public/1.0/fsi", auth("tok-alice"),
                       R"({"_method": "GET", "path": "/d/none.pdf"})", "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // The file exists and the token is good, so it is the "_method" other than GET that gets 400.
    auto bad =
        client()->Post("/rest/public/1.0/fsi", auth("tok-alice"),
                       R"({"_method": "DELETE", "path": "/d/report.pdf"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

// ---- device tracking ----

TEST_F(FakeServerTest, DeviceTrackingIsRecordedPerDevice) {
    const std::string uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const json first = {{"deviceType", "BQT"}, {"clientVersion", "2.4.9.67"}};
    const json second = {{"deviceType", "BQT"}, {"clientVersion", "2.4.9.68"}};
    // Both reports go to the same device, with different versions, so that their order can be told
    // apart afterwards.
    for (const auto& body : {first, second}) {
        auto r = client()->Post("/rest/public/1.0/device/" + uuid, auth("tok-alice"), body.dump(),
                                "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // "[1," is cut-off JSON. It goes to another device id, so the check below can show that a
    // refused report does not even create an entry for that device.
    auto bad = client()->Post("/rest/public/1.0/device/other", auth("tok-alice"), "[1,",
                              "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(server_.tracking(uuid), (std::vector<json>{first, second}));
    EXPECT_TRUE(server_.tracking("other").empty());
    // One entry per device and not per report: two reports, one device.
    EXPECT_EQ(server_.all_tracking().size(), 1u);
}

// ---- scripting ----

TEST_F(FakeServerTest, ScriptedAnswersReplaceTheRealOnes) {
    server_.put_file("/f.txt", "real content");
    server_.script({.path = "/v5/settings",
                    .status = 503,
                    .headers = {{"Retry-After", "30"}, {"Content-Type", "application/json"}},
                    .body = R"({"error": "busy"})"});
    // Method filter: only uploads of this file are refused; downloads stay real.
    server_.script({.path = "/api/v1/fs-content/f.txt",
                    .method = "POST",
                    .status = 403,
                    .headers = {{"X-Broval-ErrorCode", "prohibited"}}});
    // A path outside the real API can be scripted too (no token needed: nothing checks it).
    server_.script({.path = "/updates/cert.pem", .body = "PEM DATA"});

    auto s = client()->Get("/v5/settings", auth("tok-alice"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 503);
    EXPECT_EQ(s->get_header_value("Retry-After"), "30");
    EXPECT_EQ(s->get_header_value("Content-Type"), "application/json");
    // The script's Content-Type has to replace the default one. Added next to it, it would show up
    // here as a count of 2.
    EXPECT_EQ(s->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(s->body, R"({"error": "busy"})");

    auto up = client()->Post("/api/v1/fs-content/f.txt", auth("tok-alice"), "x", "text/plain");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 403);
    EXPECT_EQ(up->get_header_value("X-Broval-ErrorCode"), "prohibited");
    // A scripted answer stands in for the real handler, so the upload had no effect on the file.
    EXPECT_EQ(server_.file_content("/f.txt"), "real content");
    auto down = client()->Get("/api/v1/fs-content/f.txt", auth("tok-alice"));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body, "real content");

    auto other = client()->Get("/updates/cert.pem");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, "PEM DATA");

    server_.clear_scripts();
    EXPECT_EQ(client()->Get("/v5/settings", auth("tok-alice"))->status, 200);
    // Without its script the path is unknown to the server again, hence 404.
    EXPECT_EQ(client()->Get("/updates/cert.pem")->status, 404);
}

TEST_F(FakeServerTest, ScriptsForTheNextRequestsOnlyThenTheRealBehaviour) {
    // Newest first: one drop, then two 500s, then the real answer.
    server_.script({.path = "/downloads/test/bv-client-check.txt", .status = 500, .times = 2});
    server_.script(
        {.path = "/downloads/test/bv-client-check.txt", .action = ScriptAction::drop, .times = 1});
    // -1 stands for "no response", the same value that the server's log uses for a request it did
    // not answer.
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        auto r = client()->Get("/downloads/test/bv-client-check.txt");
        seen.push_back(r ? r->status : -1);
    }
    // The drop is used up by the first request, the two 500s by the next two, and the fourth finds
    // no script left.
    EXPECT_EQ(seen, (std::vector<int>{-1, 500, 500, 200}));
    const auto log = server_.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].status, -1);
    EXPECT_TRUE(log[0].scripted);
    EXPECT_EQ(log[3].status, 200);
    EXPECT_FALSE(log[3].scripted);

    // Without "times" a script stays in force after it has answered, so it has to be taken out by
    // the id that script() returned.
    const int id = server_.script({.path = "/v5/settings", .status = 500});
    EXPECT_EQ(client()->Get("/v5/settings", auth("tok-alice"))->status, 500);
    server_.remove_script(id);
    EXPECT_EQ(client()->Get("/v5/settings", auth("tok-alice"))->status, 200);
}

TEST(FakeServerScripts, AResetIsAConnectionErrorToTheServiceAndADropIsNot) {
    // A plain-HTTP server, so that the service's client needs no test CA.
    FakeFileServer server;
    server.start();
    server.script({.path = "/reset", .action = ScriptAction::reset});
    server.script({.path = "/drop", .action = ScriptAction::drop});
    const quillet::http_client::HTTPClient client;
    EXPECT_THROW(client.get(server.base_url() + "/reset", {.skip_logs = true}),
                 quillet::http_client::ConnectionError);
    // Passing means ending in the last, empty handler. ConnectionError has to be caught before the
    // broader RequestException, or the case that this test rules out could slip through unnoticed.
    // An exception of another type escapes and fails the test.
    try {
        client.get(server.base_url() + "/drop", {.skip_logs = true});
        ADD_FAILURE() << "a dropped connection answered";
    } catch (const quillet::http_client::ConnectionError& e) {
        ADD_FAILURE() << "a dropped connection is a connection error: " << e.what();
    } catch (const quillet::http_client::RequestException&) {
    }
    // A request that was reset is logged all the same, with -1 as its status.
    EXPECT_EQ(server.requests_to("/reset").at(0).status, -1);
}

TEST_F(FakeServerTest, GzipScriptSendsCompressedBytes) {
    const std::string text = "{\"settings\": {\"sentrySampleRate\": 0.1}}";
    server_.script(
        {.path = "/v5/settings", .body = text, .content_type = "application/json", .gzip = true});
    // With decompression off, the body arrives as sent, so the compressed bytes can be looked at.
    // No token is given: the script answers before one is checked.
    auto raw_client = client();
    raw_client->set_decompress(false);
    auto raw = raw_client->Get("/v5/settings", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->get_header_value("Content-Encoding"), "gzip");
    ASSERT_GE(raw->body.size(), 2u);
    // 0x1f 0x8b are the two bytes that every gzip stream begins with.
    EXPECT_EQ(static_cast<unsigned char>(raw->body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(raw->body[1]), 0x8b);

    // The script has no "times", so it answers again. This time the client unpacks the body, which
    // has to give the text back unchanged.
    auto decoded = client()->Get("/v5/settings", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->body, text);
}

TEST_F(FakeServerTest, DelayedAnswerOutlastsAShortClientTimeout) {
    server_.script({.path = "/downloads/test/bv-client-check.txt",
                    .action = ScriptAction::pass,
                    .delay = 0.3,
                    .times = 1});
    const auto t0 = std::chrono::steady_clock::now();
    // A read limit of 0.1 seconds against a delay of 0.3, so the client gives up first.
    auto slow = client(0, 100'000)->Get("/downloads/test/bv-client-check.txt");
    EXPECT_FALSE(slow);
    EXPECT_EQ(slow.error(), httplib::Error::Read);

    // Set again because the first request used up its single turn, even though that client did not
    // stay for the answer.
    server_.script({.path = "/downloads/test/bv-client-check.txt",
                    .action = ScriptAction::pass,
                    .delay = 0.3,
                    .times = 1});
    auto patient = client()->Get("/downloads/test/bv-client-check.txt");
    ASSERT_TRUE(patient);
    EXPECT_EQ(patient->body, "Broval Connect\n");  // "pass": the real answer after the wait
    // Counted from before the first request, so it is only a lower bound; an upper one would fail
    // on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(FakeServerTest, StalledTransferSendsPartOfTheBodyThenGoesSilent) {
    server_.put_file("/big.bin", "real");
    server_.script({.path = "/api/v1/fs-content/big.bin",
                    .action = ScriptAction::stall,
                    .body = std::string(10'000, 'b'),
                    .stall_after = 1000,
                    .times = 1});
    std::string received;
    int status = 0;
    // The read time is long enough for the first part to arrive on a loaded machine, and it runs
    // out in the silence after it.
    auto r = client(2)
                 ->Get(
                     "/api/v1/fs-content/big.bin", auth("tok-alice"),
                     [&](const httplib::Response& res) {
                         // A read that fails leaves no response in the result, so the status has
                         // to be caught here, when the headers arrive and before the body does.
                         status = res.status;
                         return true;
                     },
                     [&](const char* data, size_t n) {
                         // Collects the pieces as they come, for the same reason: the partial body
                         // is not to be had from a failed result. Returning true lets the transfer
                         // go on.
                         received.append(data, n);
                         return true;
                     });
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), httplib::Error::Read);
    EXPECT_EQ(status, 200);
    // 1000 of the 10,000 scripted bytes, which is "stall_after", and nothing of the stored "real".
    EXPECT_EQ(received, std::string(1000, 'b'));
    // The next request gets the real file.
    EXPECT_EQ(client()->Get("/api/v1/fs-content/big.bin", auth("tok-alice"))->body, "real");
}

TEST_F(FakeServerTest, StopEndsStalledAnswersAtOnce) {
    server_.script({.path = "/slow", .action = ScriptAction::stall, .stall_for = 3600});
    server_.script({.path = "/late", .delay = 3600});
    // Both requests block until the server lets go, so each runs on its own thread. Their read
    // limit of 60 seconds is longer than the 30 allowed below; a client that merely timed out
    // could not make the test pass.
    auto stalled = std::async(std::launch::async, [&] { return client(60)->Get("/slow"); });
    auto delayed = std::async(std::launch::async, [&] { return client(60)->Get("/late"); });
    // Requests are logged when they come in, not when they are answered. Stopping before both have
    // arrived would leave nothing waiting to be ended.
    ASSERT_TRUE(quillet::testing::eventually([&] { return server_.requests().size() == 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    server_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // not an hour
    EXPECT_FALSE(stalled.get());
    auto late = delayed.get();
    // The delayed request may lose its connection or still be told 503, depending on timing, so
    // both count. What it may not get is the scripted answer.
    EXPECT_TRUE(!late || late->status == 503);
    EXPECT_FALSE(server_.running());
}

TEST_F(FakeServerTest, ReleasedWaitsEndForTheRequestsReceivedSoFar) {
    server_.put_file("/big.bin", "real");
    // This script has no "times", so it also catches the last request of the test; the stall below
    // is good for one.
    server_.script({.path = "/downloads/test/bv-client-check.txt",
                    .action = ScriptAction::pass,
                    .delay = 3600});
    server_.script({.path = "/api/v1/fs-content/big.bin",
                    .action = ScriptAction::stall,
                    .body = "first part, rest",
                    .stall_after = 10,
                    .times = 1});
    auto delayed = std::async(std::launch::async,
                              [&] { return client()->Get("/downloads/test/bv-client-check.txt"); });
    // Written on the thread of the stalled request. It may be read here only after stalled.get()
    // has returned, which makes sure that thread is done with it.
    std::string received;
    auto stalled = std::async(std::launch::async, [&] {
        return client()->Get("/api/v1/fs-content/big.bin", auth("tok-alice"),
                             [&](const char* data, size_t n) {
                                 received.append(data, n);
                                 return true;
                             });
    });
    // The release covers only requests already received, so both have to be in the log first; one
    // that came later would wait for an hour.
    ASSERT_TRUE(quillet::testing::eventually([&] { return server_.requests().size() == 2; }));
    server_.release_waits();
    // The delayed answer comes as if its time had passed, the stalled one ends after its part.
    auto answer = delayed.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "Broval Connect\n");
    EXPECT_FALSE(stalled.get());
    // "stall_after" is 10, the length of "first part"; the rest of the body was never sent.
    EXPECT_EQ(received, "first part");
    // A request that comes after the release waits again.
    auto later = client(0, 300'000)->Get("/downloads/test/bv-client-check.txt");
    // The delay script is still in force, so the client's limit of 0.3 seconds runs out first.
    EXPECT_FALSE(later);
    EXPECT_EQ(later.error(), httplib::Error::Read);
    EXPECT_TRUE(server_.running());
}

TEST_F(FakeServerTest, ScriptsFromJsonAreChecked) {
    // Sets every field to something other than what the other scripts here leave as default, so a
    // field that is not read would show in the checks.
    const auto s = ScriptedResponse::from_json(json::parse(
        R"({"path": "/x", "method": "GET", "action": "stall", "status": 201,
            "headers": {"A": "b"}, "body": "text", "gzip": true, "delay": 0.5,
            "stall_after": 2, "stall_for": 9, "times": 3})"));
    EXPECT_EQ(s.path, "/x");
    EXPECT_EQ(s.action, ScriptAction::stall);
    EXPECT_EQ(s.status, 201);
    EXPECT_EQ(s.headers.find("A")->second, "b");
    EXPECT_EQ(s.stall_after, 2u);
    EXPECT_EQ(s.times, 3);
    // In order: no path, a path without its leading slash, an unknown action, a misspelt key, zero
    // turns, a status given as text, and a value that is no object. The misspelt key matters most:
    // if it were ignored, the script would quietly answer with its default status.
    for (const char* bad :
         {R"({"status": 500})", R"({"path": "x"})", R"({"path": "/x", "action": "explode"})",
          R"({"path": "/x", "stauts": 500})", R"({"path": "/x", "times": 0})",
          R"({"path": "/x", "status": "500"})", "[]"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(ScriptedResponse::from_json(json::parse(bad)));
    }
}

// ---- request log ----

TEST_F(FakeServerTest, RequestLogKeepsWhatWasSent) {
    server_.put_file("/f.txt", "x");
    // The query has an escape in it to show that the log splits it from the path but does not
    // decode it.
    client()->Post("/api/v1/fs/f.txt?trace=1&x=%20y",
                   {{"Authorization", "OAUTH oauth_token=tok-alice,oauth_version=2.0"},
                    {"X-Broval-Action-Source", "QUILLET"},
                    {"Broval-Client-Id", "dev-1"}},
                   lock_body("lock", ""), "application/json");
    // One byte over the limit for logged bodies: the size is still recorded, but the body is left
    // out and body_logged says so.
    const std::string big(quillet::testing::kFakeServerLoggedBodyMax + 1, 'q');
    client()->Post("/api/v1/fs-content/f.txt", auth("tok-alice"), big, "text/plain");

    const auto log = server_.requests();
    ASSERT_EQ(log.size(), 2u);
    const auto& r = log[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/fs/f.txt");
    EXPECT_EQ(r.query, "trace=1&x=%20y");
    // The name was sent in capitals, so this shows that the lookup ignores case; to_json below
    // keeps the spelling that was sent.
    EXPECT_EQ(r.header("x-broval-action-source"), "QUILLET");
    EXPECT_EQ(r.header("Broval-Client-Id"), "dev-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // cpp-httplib adds entries such as this one to a request on the server side. They were never
    // sent, so the log has to leave them out.
    EXPECT_FALSE(r.has_header("REMOTE_ADDR"));
    EXPECT_EQ(r.json()["action"], "lock");
    EXPECT_EQ(r.status, 200);
    // The sequence number rises with each request, in the order of the log.
    EXPECT_LT(log[0].seq, log[1].seq);

    EXPECT_EQ(log[1].body_size, big.size());
    EXPECT_FALSE(log[1].body_logged);
    EXPECT_TRUE(log[1].body.empty());

    const auto j = r.to_json();
    EXPECT_EQ(j["headers"]["X-Broval-Action-Source"], "QUILLET");
    EXPECT_EQ(j["body_size"], r.body_size);

    server_.clear_requests();
    EXPECT_TRUE(server_.requests().empty());
}

// ---- error reports ----

const std::string kSentryKey = "0123456789abcdef0123456789abcdef";
// The canonical form of an event id: 32 lowercase hex digits without dashes. Other spellings of
// the same id are expected to be answered like this.
const std::string kEventId = "fc6d8c0c43fc46308ec01fd2d1e7a9a3";

// Builds a header that the server accepts, with the key as the one variable part. The default key
// has to equal the server's own default, since the fixture sets none; the check of sentry_dsn()
// below would show a difference.
std::string sentry_auth(const std::string& key = kSentryKey) {
    return "Sentry sentry_version=7, sentry_client=quillet/2.4.9, sentry_key=" + key;
}

std::string gzip_bytes(const std::string& data) {
    std::string out;
    httplib::detail::gzip_compressor c;
    // The flag "true" marks this as the last piece of data, so the compressor finishes the stream
    // in this one call. The callback may run several times, hence the appending.
    c.compress(data.data(), data.size(), true, [&](const char* d, size_t n) {
        out.append(d, n);
        return true;
    });
    return out;
}

// Adds the sending of error reports to the server fixture. These endpoints do not use the OAuth
// tokens but a header and key of their own.
class FakeSentryTest : public FakeServerTest {
  protected:
    // The default header is valid. Headers passed in replace it altogether, which is how the tests
    // send a request with no or wrong authentication.
    httplib::Result report(const std::string& path, const std::string& body,
                           httplib::Headers headers = {{"X-Sentry-Auth", sentry_auth()}}) {
        const bool envelope = path.find("/envelope") != std::string::npos;
        return client()->Post(path, headers, body,
                              envelope ? "application/x-sentry-envelope" : "application/json");
    }
    // Nothing was kept of the requests so far.
    void expect_nothing_kept() {
        EXPECT_TRUE(server_.sentry_events().empty());
        EXPECT_TRUE(server_.sentry_envelopes().empty());
    }
};

TEST_F(FakeSentryTest, StoreKeepsEventsWithGoodAuthAndAnswersTheirIds) {
    // The DSN is put together from the scheme in use, the key, the address and the project. The
    // final "2" is the project that the report paths below also name, as in /api/2/store/.
    EXPECT_EQ(server_.sentry_dsn(),
              "https://" + kSentryKey + "@127.0.0.1:" + std::to_string(server_.port()) + "/2");

    // The id is answered in its canonical form; an event without one gets a new one.
    const json dashed = {{"event_id", "FC6D8C0C-43FC-4630-8EC0-1FD2D1E7A9A3"}, {"message", "a"}};
    auto r = report("/api/2/store/", dashed.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), (json{{"id", kEventId}}));
    const json no_id = {{"message", "b"}};
    r = report("/api/2/store", no_id.dump());  // the final slash is optional
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const auto id = json::parse(r->body).at("id").get<std::string>();
    // The new id has to be in canonical form too, so its length and its digits are both checked.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Other spellings of a good header: spacing, order, further fields, a secret key.
    const std::vector<std::string> good = {
        "Sentry sentry_key=" + kSentryKey + ",sentry_version=7",
        "Sentry  sentry_version = 7 ,sentry_key= " + kSentryKey + " ",
        "Sentry sentry_version=7, sentry_client=x/1, sentry_timestamp=1700000000, sentry_key=" +
            kSentryKey + ", sentry_secret=fedcba9876543210fedcba9876543210",
    };
    // Gathers everything sent in this test, to be compared with the kept events in one go. An
    // event kept twice, lost or out of order would show.
    std::vector<json> sent = {dashed, no_id};
    for (std::size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE(good[i]);
        sent.push_back({{"message", "good " + std::to_string(i)}});
        auto g = report("/api/2/store/", sent.back().dump(), {{"X-Sentry-Auth", good[i]}});
        ASSERT_TRUE(g);
        EXPECT_EQ(g->status, 200);
    }
    // Kept in order, exactly as sent, and logged like every request.
    EXPECT_EQ(server_.sentry_events(), sent);
    EXPECT_TRUE(server_.sentry_envelopes().empty());
    const auto log = server_.requests_to("/api/2/store/", "POST");
    // The dashed event and the three of the loop. The event without an id went to the path without
    // the final slash, and the log tells the two paths apart.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].header("X-Sentry-Auth"), sentry_auth());
    EXPECT_EQ(log[0].json(), dashed);

    server_.clear_sentry();
    expect_nothing_kept();
}

TEST_F(FakeSentryTest, BadAuthIsRefusedAndNothingIsKept) {
    // Most entries spoil a good header in one place: the right key under another scheme, with an
    // old version, or given next to a second one. For "lowercase scheme", substr(7) cuts off
    // "Sentry " so that only the case of that word differs.
    const std::vector<std::pair<std::string, httplib::Headers>> cases = {
        {"no header", {}},
        {"OAuth token only", auth("tok-alice")},
        {"wrong key", {{"X-Sentry-Auth", sentry_auth("fedcba9876543210fedcba9876543210")}}},
        {"no key", {{"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=x/1"}}},
        {"no version", {{"X-Sentry-Auth", "Sentry sentry_key=" + kSentryKey}}},
        {"old version", {{"X-Sentry-Auth", "Sentry sentry_version=6, sentry_key=" + kSentryKey}}},
        {"other scheme", {{"X-Sentry-Auth", "Bearer sentry_version=7, sentry_key=" + kSentryKey}}},
        {"lowercase scheme", {{"X-Sentry-Auth", "sentry " + sentry_auth().substr(7)}}},
        {"no scheme", {{"X-Sentry-Auth", "sentry_version=7, sentry_key=" + kSentryKey}}},
        {"key given twice",
         {{"X-Sentry-Auth",
           "Sentry sentry_version=7, sentry_key=other, sentry_key=" + kSentryKey}}},
        {"field without value", {{"X-Sentry-Auth", sentry_auth() + ", garbage"}}},
        {"empty", {{"X-Sentry-Auth", ""}}},
    };
    // Both bodies are valid reports, so the 403 can only come from the header. The envelope has
    // three lines: its own header, the header of one item, and that item's payload.
    const std::string event = json{{"event_id", kEventId}}.dump();
    const std::string envelope =
        R"({"event_id": ")" + kEventId + "\"}\n{\"type\": \"event\"}\n" + event + "\n";
    for (const auto& [path, body] :
         {std::pair{"/api/2/store/", event}, std::pair{"/api/2/envelope/", envelope}}) {
        for (const auto& [name, headers] : cases) {
            SCOPED_TRACE(std::string(path) + " with " + name);
            auto r = report(path, body, headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403);
            // Refusals still have a JSON body, with the reason as text under "detail".
            EXPECT_TRUE(json::parse(r->body).at("detail").is_string());
        }
    }
    expect_nothing_kept();
}

TEST_F(FakeSentryTest, OnlyTheConfiguredProjectAndPostAreServed) {
    const std::string event = json{{"message", "m"}}.dump();
    // "/api/20/" begins with the right digit, so it shows that the project is compared as a whole.
    // The header is valid each time, which makes the path the cause of the 404.
    for (const char* path : {"/api/3/store/", "/api/20/envelope/", "/api/x/store/"}) {
        SCOPED_TRACE(path);
        auto r = report(path, event);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }
    auto get = client()->Get("/api/2/store/", {{"X-Sentry-Auth", sentry_auth()}});
    ASSERT_TRUE(get);
    // The path is served but not with this method, hence 405 and not 404, along with the method
    // that would do.
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
    expect_nothing_kept();

    // Another key and project: the DSN says so, and only they are accepted.
    const std::string key = "feedfacefeedfacefeedfacefeedface";
    FakeFileServer other(FakeFileServerOptions{.sentry_key = key, .sentry_project = "42"});
    other.start();
    EXPECT_EQ(other.sentry_dsn(),
              "http://" + key + "@127.0.0.1:" + std::to_string(other.port()) + "/42");
    httplib::Client plain("127.0.0.1", other.port());
    auto post = [&](const std::string& path, const std::string& k) {
        auto r = plain.Post(path, {{"X-Sentry-Auth", sentry_auth(k)}}, event, "application/json");
        return r ? r->status : -1;
    };
    // With the right key but the default project it is 404; with the right project but the default
    // key it is 403. Only both together are accepted.
    EXPECT_EQ(post("/api/2/store/", key), 404);
    EXPECT_EQ(post("/api/42/store/", kSentryKey), 403);
    EXPECT_EQ(post("/api/42/store/", key), 200);
    EXPECT_EQ(other.sentry_events(), (std::vector<json>{json::parse(event)}));

    // Key and project go into the DSN unescaped, so odd ones are refused up front.
    for (const auto& [k, project] :
         std::vector<std::pair<std::string, std::string>>{{"", "2"},
                                                          {"a@b", "2"},
                                                          {"ab/c", "2"},
                                                          {kSentryKey, ""},
                                                          {kSentryKey, "x1"},
                                                          {kSentryKey, "1/2"}}) {
        // Each pair has one bad half. An "@" or "/" in the key would move the point where the
        // DSN's host begins, and a project has to be a number. The constructor itself throws, so
        // such a server never gets as far as starting.
        SCOPED_TRACE(k + " " + project);
        EXPECT_THROW(
            FakeFileServer(FakeFileServerOptions{.sentry_key = k, .sentry_project = project}),
            std::invalid_argument);
    }
}

TEST_F(FakeSentryTest, EnvelopesKeepTheirEventsAndTheirBodies) {
    const json event = {{"event_id", kEventId}, {"level", "error"}, {"message", "boom"}};
    // The attachment's payload holds line breaks, a NUL byte and what looks like an item header:
    // only its "length" tells where it ends.
    const std::string attachment = "line 1\n{\"type\": \"event\"}\n\0tail"s;
    // "answer" is the JSON expected for this envelope alone, while "events" is what it adds to
    // those already kept.
    struct Case {
        std::string name, body;
        json answer;
        std::vector<json> events;
    };
    const std::string header = R"({"event_id": ")" + kEventId + R"(", "dsn": "x"})";
    // An item without a length ends at the next line break. This works because dump() without
    // arguments writes the event on a single line.
    const std::string event_item = "{\"type\": \"event\"}\n" + event.dump();
    // The length counts all 30 bytes of the payload, line breaks and NUL included. A parser that
    // stopped at a line break would take the second line for the header of another event.
    const std::string attachment_item = R"({"type": "attachment", "length": )" +
                                        std::to_string(attachment.size()) + "}\n" + attachment;
    // An item that is no event: it is accepted, but adds nothing to the events and gives no id to
    // answer with.
    const std::string report_item = "{\"type\": \"client_report\"}\n{\"discarded_events\": []}";
    const std::vector<Case> cases = {
        {"attachment then event",
         header + "\n" + attachment_item + "\n" + event_item + "\n",
         {{"id", kEventId}},
         {event}},
        {"event with a length, no final line break",
         header + "\n{\"type\": \"event\", \"length\": " + std::to_string(event.dump().size()) +
             "}\n" + event.dump(),
         {{"id", kEventId}},
         {event}},
        {"the id from the event when the header has none",
         "{}\n" + event_item,
         {{"id", kEventId}},
         {event}},
        {"no event: an empty answer", "{}\n" + report_item + "\n", json::object(), {}},
        {"no items", "{}\n", json::object(), {}},
        {"an empty payload",
         header + "\n{\"type\": \"attachment\", \"length\": 0}\n\n" + event_item,
         {{"id", kEventId}},
         {event}},
    };
    // The server is not cleared between cases, so the expected lists grow along with what it
    // keeps. Comparing them after each case also shows that earlier reports stay as they were.
    std::vector<json> events;
    std::vector<std::string> bodies;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = report("/api/2/envelope/", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body), c.answer);
        events.insert(events.end(), c.events.begin(), c.events.end());
        // Envelopes are kept whole and byte for byte, including those without an event and the one
        // without a final line break.
        bodies.push_back(c.body);
        EXPECT_EQ(server_.sentry_events(), events);
        EXPECT_EQ(server_.sentry_envelopes(), bodies);
    }
}

TEST_F(FakeSentryTest, GzipBodiesAreDecoded) {
    // The long run of one letter makes the compressed body far smaller than the event, so the two
    // cannot be mistaken for each other.
    const json event = {{"event_id", kEventId}, {"message", std::string(5000, 'z')}};
    const std::string envelope = "{}\n{\"type\": \"event\"}\n" + event.dump() + "\n";
    httplib::Headers headers = {{"X-Sentry-Auth", sentry_auth()}, {"Content-Encoding", "gzip"}};
    auto store = report("/api/2/store/", gzip_bytes(event.dump()), headers);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->status, 200);
    auto env = report("/api/2/envelope/", gzip_bytes(envelope), headers);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->status, 200);
    // The same event twice: once from the store request and once taken out of the envelope.
    EXPECT_EQ(server_.sentry_events(), (std::vector<json>{event, event}));
    EXPECT_EQ(server_.sentry_envelopes(), (std::vector<std::string>{envelope}));
    // The log keeps the header as it was sent, although the kept reports are already unpacked.
    EXPECT_EQ(server_.requests_to("/api/2/store/")[0].header("Content-Encoding"), "gzip");
}

TEST_F(FakeSentryTest, MalformedReportsAreRefusedAndNothingIsKept) {
    // Exactly 16 bytes, which the lengths in the cases refer to: 99 runs past the end, 10 cuts the
    // object in the middle, and "16" is the right number but given as text.
    const std::string event = R"({"message": "m"})";
    // Store bodies come first: empty, broken, no object, or an id that is none. The envelopes then
    // fail in their header, in an item's header, in its length or in its payload. One final line
    // break is allowed, but with two the empty line would have to be an item header.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/2/store/", ""},
        {"/api/2/store/", "not json"},
        {"/api/2/store/", R"({"message": )"},
        {"/api/2/store/", "[1, 2]"},
        {"/api/2/store/", R"({"event_id": "not-an-id"})"},
        {"/api/2/store/", R"({"event_id": 12})"},
        {"/api/2/envelope/", ""},
        {"/api/2/envelope/", "not json\n{\"type\": \"event\"}\n" + event},
        {"/api/2/envelope/", R"({"event_id": "xyz"})"},
        {"/api/2/envelope/", "{}\nnot json\n" + event},
        {"/api/2/envelope/", "{}\n{\"length\": 16}\n" + event},
        {"/api/2/envelope/", "{}\n{\"type\": \"\"}\n" + event},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\", \"length\": 99}\n" + event},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\", \"length\": 10}\n" + event},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\", \"length\": -1}\n" + event},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\", \"length\": \"16\"}\n" + event},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\", \"length\": 16}"},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\"}\n[\"an array\"]"},
        {"/api/2/envelope/", "{}\n{\"type\": \"event\"}\n" + event + "\n\n"},
        // A good event followed by a bad one: the whole envelope is refused.
        {"/api/2/envelope/", "{}\n{\"type\": \"event\"}\n" + event + "\n{\"type\": \"event\"}\n{"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        auto r = report(path, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(json::parse(r->body).at("detail").is_string());
    }
    // The message alone fills the limit, so the JSON around it takes the event just past it. It is
    // well-formed, and therefore refused with 413 and not 400.
    auto big =
        report("/api/2/store/",
               json{{"message", std::string(quillet::testing::kFakeSentryEventMax, 'x')}}.dump());
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    expect_nothing_kept();
}

TEST_F(FakeSentryTest, ScriptsAnswerBeforeTheEndpoints) {
    const std::string event = R"({"message": "m"})";
    // Newest first: the rate-limit header, then the retry-after one, then the real endpoint.
    server_.script(
        {.path = "/api/2/store/", .status = 429, .headers = {{"Retry-After", "120"}}, .times = 1});
    server_.script({.path = "/api/2/store/",
                    .method = "POST",
                    .status = 429,
                    .headers = {{"X-Sentry-Rate-Limits", "60:transaction:key, 2700::organization"}},
                    .times = 1});
    auto first = report("/api/2/store/", event);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 429);
    EXPECT_EQ(first->get_header_value("x-sentry-rate-limits"),
              "60:transaction:key, 2700::organization");
    auto second = report("/api/2/store/", event);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 429);
    EXPECT_EQ(second->get_header_value("retry-after"), "120");
    // Both reports were well-formed and had a good header. They are not kept because the scripts
    // answered in place of the endpoint, although the log below still has their bodies.
    expect_nothing_kept();
    auto third = report("/api/2/store/", event);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);
    EXPECT_EQ(server_.sentry_events(), (std::vector<json>{json::parse(event)}));

    const auto log = server_.requests_to("/api/2/store/", "POST");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ((std::vector<int>{log[0].status, log[1].status, log[2].status}),
              (std::vector<int>{429, 429, 200}));
    EXPECT_TRUE(log[0].scripted && log[1].scripted);
    EXPECT_FALSE(log[2].scripted);
    EXPECT_EQ(log[0].body, event);

    // "pass" lets the endpoint answer and keep the report.
    server_.script({.path = "/api/2/envelope/", .action = ScriptAction::pass, .times = 1});
    const std::string envelope = "{}\n{\"type\": \"event\"}\n" + event;
    auto passed = report("/api/2/envelope/", envelope);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, 200);
    EXPECT_EQ(server_.sentry_envelopes(), (std::vector<std::string>{envelope}));
    // A "pass" counts as scripted in the log, even though the answer came from the real endpoint.
    EXPECT_TRUE(server_.requests_to("/api/2/envelope/")[0].scripted);
}

TEST_F(FakeSentryTest, KeptReportsAreBounded) {
    // By count: one envelope of one event more than is kept drops the oldest event.
    std::string many = "{}\n";
    // The events are numbered 0 to n - 1. With one too many, number 0 has to go, so the first one
    // left is "1" and the last is n - 1.
    const std::size_t n = quillet::testing::kFakeSentryKeptMax + 1;
    for (std::size_t i = 0; i < n; ++i)
        many += "{\"type\": \"event\"}\n{\"message\": \"" + std::to_string(i) + "\"}\n";
    auto r = report("/api/2/envelope/", many);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto events = server_.sentry_events();
    ASSERT_EQ(events.size(), quillet::testing::kFakeSentryKeptMax);
    EXPECT_EQ(events.front()["message"], "1");
    EXPECT_EQ(events.back()["message"], std::to_string(n - 1));

    // By size: envelopes beyond the kept bytes push the oldest out.
    server_.clear_sentry();
    // Three eighths of the limit each: two envelopes make 6/8 and fit, a third makes 9/8 and does
    // not. Dropping the oldest brings it back to 6/8, so two have to remain.
    const std::size_t size = quillet::testing::kFakeSentryKeptBytesMax * 3 / 8;
    std::vector<std::string> sent;
    // A different letter for each envelope, so that the ones left can be recognised as the second
    // and the third.
    for (char c : {'a', 'b', 'c'}) {
        sent.push_back("{}\n{\"type\": \"attachment\", \"length\": " + std::to_string(size) +
                       "}\n" + std::string(size, c));
        auto big = report("/api/2/envelope/", sent.back());
        ASSERT_TRUE(big);
        ASSERT_EQ(big->status, 200);
    }
    const auto kept = server_.sentry_envelopes();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept[0] == sent[1] && kept[1] == sent[2]);  // no dump of 12 MiB on failure
}

TEST(FakeSentryControlTest, ControlApiListsAndClearsReports) {
    // The control paths are there because of this option. Without certificate files the server
    // speaks plain HTTP, so a simple client is enough.
    FakeFileServer server(FakeFileServerOptions{.control_api = true});
    server.start();
    httplib::Client c("127.0.0.1", server.port());
    auto health = c.Get("/__control/health");
    ASSERT_TRUE(health);
    // Gives a test in another process the DSN, which it cannot build beforehand since the port is
    // known only once the server runs.
    EXPECT_EQ(json::parse(health->body).at("sentry_dsn"), server.sentry_dsn());

    const json event = {{"message", "via store"}};
    const std::string envelope = "{}\n{\"type\": \"event\"}\n{\"message\": \"via envelope\"}\n";
    for (const auto& [path, body] :
         {std::pair{"/api/2/store/", event.dump()}, std::pair{"/api/2/envelope/", envelope}}) {
        // The envelope is sent as application/json here and is still read as an envelope: the path
        // decides, not the content type.
        auto r = c.Post(path, {{"X-Sentry-Auth", sentry_auth()}}, body, "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    auto got = c.Get("/__control/sentry");
    ASSERT_TRUE(got);
    // Events from both endpoints end up in one list, in order of arrival, while "envelopes" has
    // only the second request. The inner braces become arrays, because nlohmann::json makes an
    // object only of a list whose elements are all pairs beginning with a string.
    EXPECT_EQ(json::parse(got->body), (json{{"events", {event, {{"message", "via envelope"}}}},
                                            {"envelopes", {envelope}}}));

    auto del = c.Delete("/__control/sentry");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    // Both lists have to be there and empty. json::array() is needed to say so, as empty braces
    // would stand for null.
    EXPECT_EQ(json::parse(c.Get("/__control/sentry")->body),
              (json{{"events", json::array()}, {"envelopes", json::array()}}));
}

}  // namespace
