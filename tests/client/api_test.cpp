// The local web API through a real server: cross-origin access, the host check, and the
// endpoints "version", "terminate", "oauth", "status" and "edit" against a real file server over
// TLS, a real database and a stand-in desktop opener.
#include "client/api.hpp"

#include "client/api_fixture.hpp"
#include "client/host_check.hpp"

#include <sqlite3.h>

using namespace quillet;
using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

using ApiTest = ApiFixture;

// ---- Cross-origin access and the host check ----

TEST_F(ApiTest, PreflightsAnswerNoContentWithTheirHeadersOnAnyPathUnderTheMount) {
    // "/quillet/nowhere" has no endpoint, yet gets the same answer: a preflight is settled before
    // the path is looked up.
    for (const std::string path : {"/quillet/version", "/quillet/status", "/quillet/nowhere"}) {
        for (const std::string origin : {kAllowedOrigin, "", "https://evil.example"}) {
            httplib::Headers h;
            // An empty entry stands for a request without an Origin header, not for a header with
            // an empty value.
            if (!origin.empty()) h.emplace("Origin", origin);
            auto res = send("OPTIONS", path, "", h);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 204) << path;
            EXPECT_EQ(res->body, "");
            EXPECT_FALSE(res->has_header("Content-Type"));
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
                      "Accept, Content-Type, Origin");
            EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "Content-Type");
            // The value is in seconds: 30 days of 86400 seconds each.
            EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "2592000");
            EXPECT_EQ(res->get_header_value("Connection"), "keep-alive");
            // A missing header reads as "", so this also proves that a refused or absent origin
            // gets no grant. The status stays 204 for a refused one; the browser blocks the page
            // because the grant is missing.
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
                      origin == kAllowedOrigin ? origin : "")
                << path << " " << origin;
        }
    }
}

TEST_F(ApiTest, OnlyASignedHttpsOriginIsGrantedAndTheGrantStaysOnErrorAnswers) {
    struct Case {
        std::string method, path, origin;
        int status;
        bool granted;
        std::string error;  // logged refusal, empty when none
        bool domain_asked;
    };
    const Case cases[] = {
        {"GET", "/quillet/version", kAllowedOrigin, 200, true, "", true},
        {"POST", "/quillet/version", kAllowedOrigin, 405, true, "", true},
        {"GET", "/quillet/nowhere", kAllowedOrigin, 404, true, "", true},
        {"GET", "/quillet/version", "", 200, false, "", false},
        {"GET", "/quillet/version", "https://evil.example", 200, false,
         "Origin validation failed. 'Should be a legitimate Broval domain'", true},
        // Not an https URL: refused before any domain check.
        {"GET", "/quillet/version", "http://files.example", 200, false,
         "Origin validation failed. 'Should be https scheme'", false},
        {"GET", "/quillet/version", "https://files.example/page", 200, false,
         "Origin validation failed. 'Should be an URL'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.origin);
        signer_->asked.clear();
        httplib::Headers h;
        if (!c.origin.empty()) h.emplace("Origin", c.origin);
        auto res = send(c.method, c.path, "", h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.granted ? c.origin : "");
        if (!c.error.empty()) {
            EXPECT_TRUE(logged(c.error));
        }
        if (c.domain_asked) {
            ASSERT_EQ(signer_->asked.size(), 1u);
            // The origin is judged as itself: both the page's origin and the name checked, with
            // no access-URL constraint and downloading allowed.
            EXPECT_EQ(signer_->asked[0].origin, c.origin);
            EXPECT_EQ(signer_->asked[0].value, c.origin);
            EXPECT_FALSE(signer_->asked[0].cau.has_value());
            EXPECT_TRUE(signer_->asked[0].fetch);
        } else {
            EXPECT_TRUE(signer_->asked.empty());
        }
    }
    // The access log names each refused origin on its request's line, and only those.
    std::istringstream access(read_file(logs_.folder() / "access.log"));
    std::vector<std::string> noted;
    for (std::string line; std::getline(access, line);)
        if (const auto at = line.find(" origin-refused="); at != std::string::npos)
            noted.push_back(line.substr(at + 1));
    EXPECT_EQ(noted, (std::vector<std::string>{"origin-refused='https://evil.example'",
                                               "origin-refused='http://files.example'",
                                               "origin-refused='https://files.example/page'"}));
}

TEST_F(ApiTest, RequestsForAnotherHostNameAreRefusedBeforeAnyEndpoint) {
    struct Case {
        std::string host;
        bool allowed;
    };
    // The host is compared as a whole and without regard to case, so "127.0.0.1.evil.example"
    // doesn't pass for its beginning. A port may be left out, but after a colon there must be a
    // number: "localhost:" and "localhost:x" both fail. After the bracket of an IPv6 address
    // nothing but a port may follow. A missing host is accepted.
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.0.0.1:9404", true}, {"localhost:9404", true},
        {"LOCALHOST", true}, {"[::1]", true}, {"[::1]:9404", true}, {"", true},
        {"quillet-local.broval.test:9404", true},
        {"evil.example", false}, {"evil.example:9404", false}, {"127.0.0.1.evil.example", false},
        {"localhost:", false}, {"localhost:x", false}, {"[::1]x", false},
        {"localhost.evil.example:9404", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostCheck::allowed(c.host), c.allowed) << c.host;

    // Through the server: no endpoint runs for a rebound name, not even "terminate".
    httplib::Client cli("127.0.0.1", web_.bound_port());
    // Browsers send a "text/plain" POST without a preflight, so cross-origin rules alone would not
    // keep it from arriving.
    auto res = cli.Post("/quillet/terminate", {{"Host", "evil.example:9404"}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    // The status shows the refusal; the state of the bus shows that the endpoint did not run all
    // the same.
    EXPECT_NE(bus_.state(), EngineBus::State::Exited);
}

// ---- version and terminate ----

TEST_F(ApiTest, VersionAnswersTheVersionDetailsWhateverTheQuery) {
    for (const char* path : {"/quillet/version", "/quillet/version?x=1"}) {
        auto res = send("GET", path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Compared as raw text, so the spaces and the order of the keys count. Tests that go
        // through post_json() compare parsed JSON, which dump() writes with sorted keys and no
        // spaces.
        EXPECT_EQ(res->body, R"({"status": "success", "quillet": {"version": {"major": 2, "minor": 4, "patch": 9, "build": "67"}}})");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    // A known path with the wrong method gives 405, so following a plain link can't stop the
    // service.
    EXPECT_EQ(send("GET", "/quillet/terminate")->status, 405);
    EXPECT_EQ(send("GET", "/quillet/status")->status, 405);
}

// The refused requests come first, because the last one moves the bus to Exited and the state
// could then prove nothing about them.
TEST_F(ApiTest, TerminateStopsTheServiceUnlessAPageOfAnotherOriginAsks) {
    // A page of an origin without a signed record cannot stop the service, even with force.
    for (const char* path : {"/quillet/terminate", "/quillet/terminate?force=1"}) {
        auto res = send("POST", path, "", {{"Origin", "https://evil.example"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << path;
    }
    // Checked apart from the bus, since a forced stop goes through force_exit and would not have
    // to show in the state.
    EXPECT_FALSE(forced_);
    EXPECT_NE(bus_.state(), EngineBus::State::Exited);

    // "force" with any non-empty value, 0 included, ends the process without an answer.
    auto forced = send("POST", "/quillet/terminate?force=0");
    // The result of the forced request is left unchecked, as a process that really ended would
    // send none. Here the replaced force_exit returns, so the server can take the next request.
    EXPECT_TRUE(forced_);
    EXPECT_TRUE(logged("Force quit Quillet."));

    auto res = send("POST", "/quillet/terminate", "", {{"Origin", kAllowedOrigin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status": "success"})");
    // Read right after the answer, so the endpoint has to change the state before it replies.
    EXPECT_EQ(bus_.state(), EngineBus::State::Exited);
}

// ---- oauth and the edit of a user without a token ----

TEST_F(ApiTest, AFirstEditAsksForATokenThatOauthStoresBeforeRedirectingBack) {
    // signed_in_user() is left out on purpose: the edit finds no token, makes a device id and
    // remembers the file server's address for it. The page signs in and calls "oauth" with that
    // id, which stores the token and sends the browser back; the repeated edit then finds it.
    int status = 0;
    auto first = post_json("/quillet/edit", edit_body(), &status);
    // A missing token is an expected outcome for the page to act on, so it comes as 200 with a
    // failure in the body and not as an HTTP error.
    EXPECT_EQ(status, 200);
    ASSERT_EQ(first["status"], "failure") << first;
    EXPECT_EQ(first["errors"][0]["code"], "OAUTH_TOKEN_NOT_FOUND");
    const std::string device = first["data"]["device_id"];
    EXPECT_EQ(device.size(), 36u);
    // Asked again before the page delivered a token: the same device.
    EXPECT_EQ(post_json("/quillet/edit", edit_body())["data"]["device_id"], device);
    // The token is looked up before a folder is made, so a user who never signs in leaves nothing
    // on disk.
    EXPECT_TRUE(edit_folders().empty());

    // "%2Fedit%2Fdone%3Fx%3D1" is decoded as a query value to "/edit/done?x=1", then quoted again
    // as a path to "/edit/done%3Fx%3D1" and appended to the remembered address.
    auto res = send("GET", "/quillet/oauth?access_token=" + std::string(kToken) +
                               "&device_id=" + device + "&redirect_url=%2Fedit%2Fdone%3Fx%3D1");
    ASSERT_TRUE(res);
    // 303 makes the browser fetch the target with GET.
    EXPECT_EQ(res->status, 303);
    // (The client library decodes "Location"; the log line shows it as sent.)
    EXPECT_EQ(res->get_header_value("Location"), server_.base_url() + "/edit/done?x=1");
    EXPECT_EQ(keystore::get_access_token(device), kToken);
    EXPECT_TRUE(logged("Redirecting to: '" + server_.base_url() + "/edit/done%3Fx%3D1'"));

    auto second = post_json("/quillet/edit", edit_body());
    EXPECT_EQ(second["status"], "success") << second;
}

TEST_F(ApiTest, OauthRefusesMissingParametersUnknownDevicesAndForgottenDomains) {
    // Each of the three requests leaves out a different required parameter.
    EXPECT_EQ(send("GET", "/quillet/oauth?device_id=x&redirect_url=/")->status, 400);
    EXPECT_EQ(send("GET", "/quillet/oauth?access_token=t&redirect_url=/")->status, 400);
    EXPECT_EQ(send("GET", "/quillet/oauth?access_token=t&device_id=x")->status, 400);

    // All parameters are present here, so it is the device lookup that fails, and it gives 404
    // instead of 400.
    EXPECT_EQ(send("GET", "/quillet/oauth?access_token=t&device_id=nobody&redirect_url=/")->status,
              404);
    EXPECT_TRUE(logged("Device was not found for 'nobody'"));

    // A device of the database that "edit" never asked a token for: stored, then 500.
    db::add_cfs_user("dave", server_.base_url(), "dev-dave");
    // The database row does hold the server's address, but the redirect uses what "edit"
    // remembered for the device, and for this one there is nothing.
    EXPECT_EQ(
        send("GET", "/quillet/oauth?access_token=tok-d&device_id=dev-dave&redirect_url=/")->status,
        500);
    // The token is stored before the address is looked up, so it survives the failed redirect.
    EXPECT_EQ(keystore::get_access_token("dev-dave"), "tok-d");
}

TEST_F(ApiTest, OauthRedirectsOnlyToAPathOfTheFileServer) {
    // This edit makes the service remember the address for the device; without it the valid paths
    // below would end in 500.
    const std::string device = post_json("/quillet/edit", edit_body())["data"]["device_id"];
    ASSERT_EQ(device.size(), 36u);
    struct Case {
        const char* redirect_url;  // as the page sends it, already percent-encoded
        int status;
        const char* location;  // after the file server's address
    };
    const Case cases[] = {
        {"%2Fdocs%2Fpage", 303, "/docs/page"},
        {"%2F", 303, "/"},
        {".evil.example%2Fphish", 400, nullptr},
        {"x", 400, nullptr},
        {"%2F%2Fevil.example%2Fphish", 400, nullptr},
        {"", 400, nullptr},
        {"https%3A%2F%2Fevil.example%2F", 400, nullptr},
    };
    // One device serves all cases, and the second is redirected after the first has been, so a
    // sign-in doesn't use up the remembered address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect_url);
        auto res = send("GET", "/quillet/oauth?access_token=" + std::string(kToken) +
                                   "&device_id=" + device + "&redirect_url=" + c.redirect_url);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.location)
            EXPECT_EQ(res->get_header_value("Location"), server_.base_url() + c.location);
        else
            EXPECT_EQ(res->get_header_value("Location"), "");
    }
}

TEST(QuoteRedirect, KeepsOnlyUnreservedCharactersAndTheSlash) {
    // "?" and "=" are quoted as well, so a query given in the redirect becomes part of the path.
    EXPECT_EQ(api::quote_path("/edit/done?x=1"), "/edit/done%3Fx%3D1");
    EXPECT_EQ(api::quote_path("a_b.c-d~e/f&g:h i"), "a_b.c-d~e/f%26g%3Ah%20i");
    // Quoting works on bytes, not characters: the two UTF-8 bytes C3 and A9 of one letter give two
    // escapes.
    EXPECT_EQ(api::quote_path("\xc3\xa9"), "%C3%A9");
}

// ---- edit ----

TEST_F(ApiTest, AnEditDownloadsRecordsWritesTheNoteAndOpensTheCopy) {
    signed_in_user();
    auto body = edit_body();
    body["type"] = "cfs";                   // upper-cased before the check
    body["user"] = std::string("  ") + kUser + " ";  // trimmed
    body["cookies"] = {{"session", "s\xc3\xa9"}};
    body["unknown"] = 1;                    // ignored
    int status = 0;
    auto answer = post_json("/quillet/edit", body, &status);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(answer["status"], "success") << answer;
    const auto token = answer["token"].get<std::int64_t>();

    const auto folders = edit_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = folders[0].filename().string();
    EXPECT_EQ(name.size(), 6u);
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    const fs::path copy = folders[0] / "plan.txt";
    EXPECT_EQ(read_file(copy), "the plan\n");
    EXPECT_EQ(read_file(folders[0] / "README.txt"),
              "Use following information to manually upload file to Broval in case of any "
              "error:\n\nLOCAL FILE PATH: " +
                  copy.string() + "\nBROVAL FILE PATH: /docs/plan.txt\nUSER NAME: carol\n" +
                  "DOMAIN NAME: " + server_.base_url() + "\n");
    // The opener runs on while the edit answers.
    EXPECT_TRUE(eventually([&] { return read_file(opened_log()) == copy.string() + "\n"; }))
        << read_file(opened_log());
    EXPECT_EQ(popups(), std::vector<std::string>{"Downloading from Broval"});
    // The cookies went to the server with the download and are stored for the user.
    const auto uid = *db::get_cfs_local_user_id(kUser, server_.base_url());
    EXPECT_EQ(db::get_cookies(uid), R"({"session": "s\u00e9"})");
    // The domain of the file server is judged from stored records only, as a "url" host.
    bool judged = false;
    for (const auto& a : signer_->asked)
        if (a.value == server_.base_url()) {
            judged = true;
            EXPECT_EQ(a.cau, std::optional<bool>(false));
            EXPECT_FALSE(a.fetch);
        }
    EXPECT_TRUE(judged);

    // The page polls the file's status.
    auto polled = post_json("/quillet/status", {{"tokens", {token, 999999}}});
    EXPECT_EQ(polled.dump(), nlohmann::json::parse(R"({"status": "success", "file_status":
        [{"token": )" + std::to_string(token) + R"(, "status": "downloaded", "modified": false}]})")
                                 .dump());
    // Without cookies, the stored ones become "{}".
    post_json("/quillet/edit", edit_body());
    EXPECT_EQ(db::get_cookies(uid), "{}");
}

TEST_F(ApiTest, AServerFileNamedReadmeGetsTheAlternativeNote) {
    signed_in_user();
    server_.put_file("/docs/ReadMe.TXT", "server readme\n");
    // The name differs from "README.txt" in case alone. On a file system that ignores case the
    // note would overwrite the downloaded copy, so such names count as a clash.
    auto answer = post_json("/quillet/edit", edit_body("/docs/ReadMe.TXT"));
    ASSERT_EQ(answer["status"], "success") << answer;
    const auto folders = edit_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(read_file(folders[0] / "ReadMe.TXT"), "server readme\n");
    EXPECT_TRUE(fs::exists(folders[0] / "README_BROVAL.txt"));
}

// Each case scripts one answer of the file server to the download. 401 and 404 become a 200 with
// an error code the page can act on, 403 and 503 are passed through, and 204 turns into 500
// because a successful answer without content leaves nothing to edit.
TEST_F(ApiTest, EveryFailedDownloadLeavesNoFolderAndAnswersAsTheServerDid) {
    const std::string device = signed_in_user();
    const std::string content = "/api/v1/fs-content/docs/plan.txt";
    struct Case {
        std::string name;
        ScriptedResponse script;
        int http_status;
        std::string code;  // error code of a 200 answer
        // Set for the refused token alone: the page needs the device id to deliver a new one
        // through "oauth".
        bool device_data;
        std::vector<std::string> popups;
    };
    const std::vector<std::string> downloading{"Downloading from Broval"};
    // The second pop-up appears when the connection breaks; an answer with an error status leaves
    // it to the page to tell the user.
    const std::vector<std::string> failed{"Downloading from Broval", "Opening Failed"};
    const Case cases[] = {
        {"token refused", {.path = content, .status = 401}, 200, "OAUTH_TOKEN_INVALID", true,
         downloading},
        {"not on the server", {.path = content, .status = 404}, 200, "FILE_NOT_FOUND", false,
         downloading},
        {"forbidden", {.path = content, .status = 403}, 403, "", false, downloading},
        {"server error", {.path = content, .status = 503}, 503, "", false, downloading},
        {"no content", {.path = content, .status = 204}, 500, "", false, downloading},
        {"dropped", {.path = content, .action = ScriptAction::drop}, 500, "", false, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's script, so that the download meets just the one set next.
        server_.clear_scripts();
        server_.script(c.script);
        int status = 0;
        auto answer = post_json("/quillet/edit", edit_body(), &status);
        EXPECT_EQ(status, c.http_status) << answer;
        if (!c.code.empty()) {
            EXPECT_EQ(answer["status"], "failure");
            EXPECT_EQ(answer["errors"][0]["code"], c.code);
            EXPECT_EQ(answer.contains("data"), c.device_data);
            if (c.device_data) {
                EXPECT_EQ(answer["data"]["device_id"], device);
            }
        } else {
            EXPECT_EQ(answer["errors"][0]["code"], "UNKNOWN_ERROR");
        }
        EXPECT_TRUE(edit_folders().empty());
        // Reading the pop-ups also empties the queue, so each case sees its own.
        EXPECT_EQ(popups(), c.popups);
    }
    // Log lines stay for the whole test, so the messages of the 401 and 404 cases can still be
    // found after the loop.
    EXPECT_TRUE(logged("OAuth token of 'carol' user for " + server_.base_url() + " is invalid"));
    EXPECT_TRUE(logged("File not found on server: '/docs/plan.txt'"));
    // The refused token made the service remember the domain for the page's sign-in.
    EXPECT_EQ(Client::remembered_cfs_url(device), server_.base_url());
}

TEST_F(ApiTest, AnApplicationThatCannotStartStillAnswersSuccessWithAPopUp) {
    signed_in_user();
    // No opener anywhere on PATH.
    fs::remove(opener_dir_ / "xdg-open");
    ::setenv("PATH", opener_dir_.str().c_str(), 1);
    // PATH now holds the test's folder alone, so that an opener installed on the machine isn't
    // found in place of the removed one.
    auto answer = post_json("/quillet/edit", edit_body());
    EXPECT_EQ(answer["status"], "success") << answer;
    // The download itself worked, so the copy is kept and the user can open it by hand.
    EXPECT_EQ(edit_folders().size(), 1u);
    EXPECT_EQ(popups(), (std::vector<std::string>{"Downloading from Broval", "Opening Failed"}));
}

TEST_F(ApiTest, ARepeatedEditOfTheSameFileOpensTheSameCopyAgainWithItsToken) {
    signed_in_user();
    auto a = post_json("/quillet/edit", edit_body());
    ASSERT_EQ(a["status"], "success") << a;
    const auto folders = edit_folders();
    ASSERT_EQ(folders.size(), 1u);
    const fs::path copy = folders[0] / "plan.txt";
    write_file(copy, "the plan\nsaved line\n");

    // Answered as a started edit, also once the file is locked on the server for this user.
    EditRepository records(db::process_database());
    for (const FileStatus status : {FileStatus::downloaded, FileStatus::locked}) {
        SCOPED_TRACE(to_text(status));
        auto row = records.all().at(0);
        row.status = status;
        records.save(row);
        auto again = post_json("/quillet/edit", edit_body());
        EXPECT_EQ(again.dump(), a.dump());
    }
    EXPECT_EQ(edit_folders(), folders);
    EXPECT_EQ(read_file(copy), "the plan\nsaved line\n");
    EXPECT_TRUE(eventually([&] {
        return read_file(opened_log()) ==
               copy.string() + "\n" + copy.string() + "\n" + copy.string() + "\n";
    })) << read_file(opened_log());
    EXPECT_EQ(server_.requests_to("/api/v1/fs-content/docs/plan.txt", "GET").size(), 1u);
}

TEST_F(ApiTest, AFileLockedByAnotherUserOfThisMachineIsBusy) {
    signed_in_user();
    // Same server and same file, but another local user id, and that difference is what makes the
    // lock foreign.
    const auto dave = *db::add_cfs_user("dave", server_.base_url(), "dev-dave");
    EditRepository records(db::process_database());
    EditRecord theirs;
    // Just a record, with no folder or file behind it, so edit_folders() stays empty unless
    // carol's request makes one.
    theirs.local_path = (temp_folder() / "DAVE01" / "plan.txt").string();
    theirs.fs_path = "/docs/plan.txt";
    theirs.status = FileStatus::locked;
    theirs.local_user_id = dave;
    records.insert(theirs);

    auto busy = post_json("/quillet/edit", edit_body());
    // This failure carries a "reason" and no "errors" list, unlike the ones for tokens and missing
    // files.
    EXPECT_EQ(busy.dump(), R"({"reason":"File is already being edited.","status":"failure"})");
    EXPECT_TRUE(logged("File is in use on local machine: '/docs/plan.txt'"));
    EXPECT_TRUE(edit_folders().empty());
    // The local records settle the matter, so the file server isn't asked for the content.
    EXPECT_TRUE(server_.requests_to("/api/v1/fs-content/docs/plan.txt").empty());

    // Once dave's lock is released, carol gets a copy of her own.
    theirs.status = FileStatus::unlocked_uploaded;
    // The record itself stays; its status alone decides whether the file is busy.
    records.save(theirs);
    EXPECT_EQ(post_json("/quillet/edit", edit_body())["status"], "success");
    EXPECT_EQ(edit_folders().size(), 1u);
}

TEST_F(ApiTest, BodiesThatFailTheirSchemaAreRefusedBeforeAnySideEffect) {
    signed_in_user();
    struct Case {
        std::string name;
        std::string path;
        std::string body;
        std::string reason;  // the start of the reason told to the page
        std::string type = "application/json";
    };
    auto with = [&](const std::string& key, const nlohmann::json& value) {
        auto b = edit_body();
        b[key] = value;
        return b.dump();
    };
    const Case cases[] = {
        {"other storage type", "/quillet/edit", with("type", "SC"), "type: Should be \"CFS\""},
        {"blank user", "/quillet/edit", with("user", "   "), "user: Should have length"},
        {"blocked extension", "/quillet/edit", with("fs_path", "/docs/run.exe"),
         "fs_path: Should not have a .exe extension"},
        {"forbidden path", "/quillet/edit", with("fs_path", "/docs/a<b.txt"),
         "fs_path: Should not contain characters forbidden for path"},
        {"NUL before an allowed type", "/quillet/edit",
         with("fs_path", std::string("/docs/evil.exe\0.txt", 19)), "fs_path: "},
        {"control character in the user", "/quillet/edit", with("user", "ali\x01" "ce"),
         "user: Should not contain control characters"},
        {"launcher of the Linux desktop", "/quillet/edit", with("fs_path", "/docs/app.desktop"),
         "fs_path: Should not have a .desktop extension"},
        {"plain http server", "/quillet/edit", with("cfs_url", "http://127.0.0.1:1"),
         "cfs_url: Should be https scheme"},
        {"unsigned server", "/quillet/edit", with("cfs_url", "https://other.example"),
         "cfs_url: Should be a legitimate Broval domain"},
        {"missing key", "/quillet/edit", R"({"cfs_url": "x"})", "cfs_url: Should be an URL"},
        {"not JSON", "/quillet/edit", "{", "body: Invalid JSON document"},
        {"no JSON content type", "/quillet/edit", edit_body().dump(),
         "Content-Type: should be application/json", "text/plain"},
        {"token as text", "/quillet/status", R"({"tokens": ["1"]})",
         "tokens: Should be an integer"},
        {"no tokens", "/quillet/status", R"({})", "tokens: Required key is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = send("POST", c.path, c.body, {}, c.type);
        ASSERT_TRUE(res);
        EXPECT_GE(res->status, 400);
        EXPECT_LT(res->status, 500);
        const auto body = nlohmann::json::parse(res->body);
        EXPECT_EQ(body["errors"][0]["code"], "UNKNOWN_ERROR");  // as before: pages rely on it
        EXPECT_EQ(body.value("reason", "").substr(0, c.reason.size()), c.reason) << body;
    }
    EXPECT_TRUE(edit_folders().empty());
    EXPECT_TRUE(server_.requests_to("/api/v1/fs-content/docs/plan.txt").empty());
    EXPECT_EQ(post_json("/quillet/status", {{"tokens", nlohmann::json::array()}}).dump(),
              R"({"file_status":[],"status":"success"})");
}

}  // namespace

namespace {

TEST_F(ApiTest, AnEditThatCannotWriteItsFolderOrItsRecordsLeavesNothingBehind) {
    signed_in_user();
    // Another process holds the database's write lock: reads go on, the first write fails once
    // it has waited for the lock (the wait shortened here: the lock is held past any wait).
    {
        sqlite3_busy_timeout(db::get_conn(), 20);
        sqlite3* other = nullptr;
        // A second connection can play the other process, because SQLite's locks hold between
        // connections.
        ASSERT_EQ(sqlite3_open((home_.dir() / "broval_edit.db").c_str(), &other), SQLITE_OK);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
        // block nothing.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        int status = 0;
        post_json("/quillet/edit", edit_body(), &status);
        EXPECT_EQ(status, 500);
        // The failed write must not leave a downloaded copy that no record knows of.
        EXPECT_TRUE(edit_folders().empty());
        // Gives the lock back without having changed anything; the later edits need to write.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    EXPECT_TRUE(EditRepository(db::process_database()).all().empty());

    // The temporary folder is a file: no edit folder can be made.
    fs::remove_all(temp_folder());
    // A directory can't be created below a regular file, so the edit fails on disk this time while
    // the database works.
    write_file(temp_folder(), "in the way");
    int status = 0;
    post_json("/quillet/edit", edit_body(), &status);
    EXPECT_EQ(status, 500);
    // The opposite of the first half: no record may be left that points to a copy which doesn't
    // exist.
    EXPECT_TRUE(EditRepository(db::process_database()).all().empty());
    // Frees the name, so that the next edit can create the folder again.
    fs::remove(temp_folder());

    // Both cleared, the same request succeeds.
    EXPECT_EQ(post_json("/quillet/edit", edit_body())["status"], "success");
}

}  // namespace
