// The fake-file-server program, run as a child process and driven through its control API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.hpp"

// Runs the fake-file-server executable as a child process and checks it from outside, by exit
// code, captured output and answers over HTTP. A test makes a temporary folder and hands Child the
// arguments and the output files. Where a server has to listen, it passes port 0 and polls the
// port file until the chosen number is there, since before that there is nothing to connect to.
// State is then set through /__control/ requests and observed through the ordinary endpoints and
// the store folder. Child's destructor ends the process when a failed assertion leaves a test
// early.
extern char** environ;

using json = nlohmann::json;
using quillet::testing::eventually;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::write_file;

namespace {

// The explicit std::string turns the + into a concatenation; two plain literals cannot be added.
const std::string kProgram =
    std::string(QUILLET_BINARY_DIR) + "/tools/fake_server/fake-file-server";

// A child process with its standard output and error in files; stopped and reaped on destruction,
// asked with SIGTERM first so that it removes the store folder it made.
class Child {
  public:
    // A failed spawn is not reported here: pid() then gives -1, which is why the tests that go on
    // to talk to a server assert a positive pid first.
    Child(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
        // Holds pointers into kProgram and args, not copies, so both must stay alive until
        // posix_spawn returns. The const_casts only satisfy its signature.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kProgram.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // The argument list is passed without a count, so a null pointer has to mark its end.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // O_TRUNC matters because one test runs several children into the same pair of files:
        // without it, the tail of a longer earlier output could satisfy the search for "Usage:".
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number instead of setting errno, and the pid it leaves
        // behind on failure is unspecified, hence the reset to -1 below.
        const int rc = posix_spawn(&pid_, kProgram.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // wait_exit gives -1 both on a timeout and for a child killed by a signal, but only after
        // a timeout is pid_ still positive. The second test tells them apart and keeps kill from
        // being called with -1, which would signal every process the user is allowed to signal.
        if (wait_exit(5000) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Two copies would signal and reap the same process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit; returns the exit status, or -1 when it did not end normally in time.
    int wait_exit(int timeout_ms = 60000) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so
        // the poll that succeeds has also reaped the child.
        const bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                     std::chrono::milliseconds(timeout_ms));
        if (!done) return -1;
        // After reaping, the system may give the number to another process, so it is forgotten
        // here and the destructor does nothing.
        pid_ = -1;
        // A child that calls exit(2) yields 2; one that dies from SIGTERM without handling it
        // yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

TEST(FakeServerProgram, HelpAndBadOptions) {
    TempDir dir;
    const auto out = (dir / "out").string(), err = (dir / "err").string();
    {
        Child help({"--help"}, out, err);
        ASSERT_GT(help.pid(), 0);
        EXPECT_EQ(help.wait_exit(), 0);
        // Read after the exit, when the output is complete.
        const auto text = read_file(out);
        for (const char* opt :
             {"--port", "--store", "--cert", "--key", "--token", "--user-token",
              "/__control/script", "/__control/requests", "--certificate",
              "--certificate-last-modified", "--signature", "--fallback-signature",
              "/quillet/2.X/cert", "--service-url", "--demo-user", "/__control/demo-reports"})
            EXPECT_NE(text.find(opt), std::string::npos) << opt;
    }
    // Only the first entry names its type, because the element type of the list is deduced from
    // it. The cases are an unknown option, options without their value, a port that is not a
    // number, a certificate without its key and a user token without "=".
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--bogus"},
                                                {"--port"},
                                                {"--port", "http"},
                                                {"--cert", test_pki("server-chain.pem")},
                                                {"--user-token", "no-user"},
                                                {"--service-url"}}) {
        SCOPED_TRACE(bad[0]);
        Child c(bad, out, err);
        EXPECT_EQ(c.wait_exit(), 2);
        EXPECT_NE(read_file(err).find("Usage:"), std::string::npos);
    }
}

TEST(FakeServerProgram, ScriptedThroughTheControlApiOverTls) {
    TempDir dir;
    const auto store = dir / "store";
    const auto port_file = (dir / "port").string();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Only alice's token
    // is known from the start; bob's is added later through the control API.
    Child server({"--port", "0", "--store", store.string(), "--cert", test_pki("server-chain.pem"),
                  "--key", test_pki("server-key.pem"), "--user-token", "alice=tok-a",
                  "--sample-rate", "0.5", "--port-file", port_file},
                 (dir / "out").string(), (dir / "err").string());
    ASSERT_GT(server.pid(), 0);
    // The poll starts before the child has had time to create the file, so it relies on read_file
    // giving an empty string for a missing one. If the server never comes up, its error output is
    // shown.
    ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); }))
        << read_file(dir / "err");
    const int port = std::stoi(read_file(port_file));
    // The port file may be written before the line reaches the output file.
    EXPECT_TRUE(eventually([&] {
        return read_file(dir / "out")
                   .find("listening on https://127.0.0.1:" + std::to_string(port)) !=
               std::string::npos;
    })) << read_file(dir / "out");

    httplib::SSLClient c("127.0.0.1", port);
    c.set_ca_cert_path(test_pki("ca.pem"));
    c.enable_server_certificate_verification(true);
    // The targets below are already percent-encoded and must reach the server unchanged.
    c.set_url_encode(false);
    const httplib::Headers alice = {{"Authorization", "OAUTH oauth_token=tok-a,oauth_version=2.0"},
                                    {"X-Broval-Action-Source", "QUILLET"}};
    // Built before the server knows tok-b: the same headers have to give 401 first and work once
    // the token is added.
    const httplib::Headers bob = {{"Authorization", "OAUTH oauth_token=tok-b,oauth_version=2.0"}};

    auto health = c.Get("/__control/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body)["port"], port);

    // Tokens and files.
    EXPECT_EQ(c.Get("/v5/settings", bob)->status, 401);
    ASSERT_EQ(
        c.Post("/__control/tokens", R"({"token": "tok-b", "user": "bob"})", "application/json")
            ->status,
        200);
    EXPECT_EQ(json::parse(c.Get("/v5/settings", bob)->body)["settings"]["sentrySampleRate"], 0.5);
    // The path travels as a query value, so its slashes are encoded too: "%2Fdocs%2Fa%20b.txt"
    // becomes "/docs/a b.txt", and the missing "docs" folder is created.
    ASSERT_EQ(c.Put("/__control/files?path=%2Fdocs%2Fa%20b.txt", "first", "text/plain")->status,
              200);
    EXPECT_EQ(read_file(store / "docs" / "a b.txt"), "first");

    // One scripted failure, then the real file.
    auto id = c.Post("/__control/script",
                     R"({"path": "/api/v1/fs-content/docs/a b.txt", "method": "GET",
                         "status": 503, "headers": {"Retry-After": "5"}, "body": "busy",
                         "times": 1})",
                     "application/json");
    ASSERT_TRUE(id);
    ASSERT_EQ(id->status, 200);
    EXPECT_TRUE(json::parse(id->body)["id"].is_number());
    auto first = c.Get("/api/v1/fs-content/docs/a%20b.txt", alice);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 503);
    EXPECT_EQ(first->body, "busy");
    EXPECT_EQ(first->get_header_value("Retry-After"), "5");
    auto second = c.Get("/api/v1/fs-content/docs/a%20b.txt", alice);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "first");
    // "stauts" is misspelt on purpose: an unknown key must be refused, or a typing error in a
    // script would silently change what it tests.
    EXPECT_EQ(
        c.Post("/__control/script", R"({"path": "/x", "stauts": 1})", "application/json")->status,
        400);

    // A dropped connection scripted from outside.
    c.Post("/__control/script", R"({"path": "/v5/settings", "action": "drop", "times": 1})",
           "application/json");
    // A dropped connection gives a result without a response, which tests as false; the next
    // request finds the script spent.
    EXPECT_FALSE(c.Get("/v5/settings", alice));
    EXPECT_EQ(c.Get("/v5/settings", alice)->status, 200);

    // Someone else holds the lock; moving the server's lock clock lets it expire.
    auto held = c.Post("/__control/lock", R"({"path": "/docs/a b.txt", "owner": "carol",
                                              "timeout": 100})",
                       "application/json");
    ASSERT_EQ(held->status, 200);
    const auto lock_url = "/api/v1/fs/docs/a%20b.txt";
    const std::string lock_req = R"({"action": "lock", "lock_timeout": 660, "lock_token": ""})";
    EXPECT_EQ(c.Post(lock_url, alice, lock_req, "application/json")->status, 423);
    // Still version 1: the single PUT counts, while the scripted 503 and the lock requests change
    // no content.
    auto state = json::parse(c.Get("/__control/file-state?path=%2Fdocs%2Fa%20b.txt")->body);
    EXPECT_EQ(state["lock_owner"], "carol");
    EXPECT_EQ(state["version"], 1);
    // Carol's lock lasts 100 seconds, so 101 puts it just past its end without any real waiting.
    c.Post("/__control/advance", R"({"seconds": 101})", "application/json");
    auto mine = c.Post(lock_url, alice, lock_req, "application/json");
    ASSERT_EQ(mine->status, 200);
    EXPECT_FALSE(json::parse(mine->body)["lock_token"].get<std::string>().empty());

    // Upload, tracking and the request log as another process sees them.
    EXPECT_EQ(c.Post("/api/v1/fs-content/docs/a%20b.txt", alice, "second", "text/plain")->status,
              200);
    auto content = c.Get("/__control/files?path=%2Fdocs%2Fa%20b.txt");
    EXPECT_EQ(content->body, "second");
    EXPECT_EQ(content->get_header_value("X-Fake-Version"), "2");
    c.Post("/rest/public/1.0/device/dev-1", alice, R"({"deviceType": "BQT"})", "application/json");
    EXPECT_EQ(json::parse(c.Get("/__control/tracking")->body)["dev-1"][0]["deviceType"], "BQT");

    auto log = json::parse(
        c.Get("/__control/requests?path=%2Fapi%2Fv1%2Ffs-content%2Fdocs%2Fa%20b.txt")->body);
    // The two downloads and the upload. The lock requests went to /api/v1/fs/ and so fall outside
    // the path filter.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["status"], 503);
    EXPECT_EQ(log[0]["scripted"], true);
    EXPECT_EQ(log[0]["target"], "/api/v1/fs-content/docs/a%20b.txt");
    EXPECT_EQ(log[0]["headers"]["X-Broval-Action-Source"], "QUILLET");
    EXPECT_EQ(log[2]["method"], "POST");
    EXPECT_EQ(log[2]["body"], "second");
    ASSERT_EQ(c.Delete("/__control/requests")->status, 200);
    // Had control calls been logged, this request or the DELETE before it could show up here.
    EXPECT_TRUE(json::parse(c.Get("/__control/requests")->body).empty());

    // Control calls are not logged, and SIGTERM ends the program cleanly.
    ::kill(server.pid(), SIGTERM);
    // wait_exit gives -1 for a death by signal, so 0 shows that the program caught SIGTERM and
    // returned normally.
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(read_file(store / "docs" / "a b.txt"), "second");  // a given store is kept
}

TEST(FakeServerProgram, DemoPageOptionsAndItsReportsThroughTheControlApi) {
    TempDir dir;
    const auto port_file = (dir / "port").string();
    Child server({"--port", "0", "--service-url", "https://svc.test:1234", "--demo-user", "dora",
                  "--port-file", port_file},
                 (dir / "out").string(), (dir / "err").string());
    ASSERT_GT(server.pid(), 0);
    ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); }))
        << read_file(dir / "err");
    // Without a certificate option the server speaks plain HTTP, hence the unencrypted client.
    httplib::Client c("127.0.0.1", std::stoi(read_file(port_file)));

    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(R"("service":"https://svc.test:1234")"), std::string::npos);
    EXPECT_NE(page->body.find(R"("user":"dora")"), std::string::npos);
    auto signin = c.Get("/signin?device_id=d&back=/");
    ASSERT_TRUE(signin);
    EXPECT_EQ(signin->status, 302);
    // rfind with position 0 can match only at the very start, so this is a prefix check; the query
    // that follows is left open.
    EXPECT_EQ(signin->get_header_value("Location").rfind("https://svc.test:1234/quillet/oauth?", 0),
              0u);

    ASSERT_EQ(c.Post("/__demo/report", R"({"event": "loaded"})", "application/json")->status, 204);
    EXPECT_EQ(json::parse(c.Get("/__control/demo-reports")->body),
              json::parse(R"([{"event": "loaded"}])"));
    ASSERT_EQ(c.Delete("/__control/demo-reports")->status, 200);
    EXPECT_TRUE(json::parse(c.Get("/__control/demo-reports")->body).empty());
}

TEST(FakeServerProgram, ServesTheCertificateAndSignaturesGivenInFiles) {
    TempDir dir;
    const std::string chain = read_file(test_pki("server-chain.pem"));
    write_file(dir / "chain.pem", chain);
    write_file(dir / "sig1.json", R"({"signature": "one"})");
    write_file(dir / "fallback.json", R"({"signature": "fallback"})");
    const auto out = (dir / "out").string(), err = (dir / "err").string();
    {
        // Files that cannot be read end the program before it listens; malformed pairs are
        // usage errors.
        Child missing({"--certificate", (dir / "missing.pem").string()}, out, err);
        // Exit code 1 stands for a file that cannot be read, 2 for a command line that is wrong in
        // itself.
        EXPECT_EQ(missing.wait_exit(), 1);
        EXPECT_NE(read_file(err).find("missing.pem"), std::string::npos) << read_file(err);
        // In order: a revision that is not a number, a value without "=", an empty name before
        // "=", and an option without its value.
        for (const std::vector<std::string>& bad :
             {std::vector<std::string>{"--signature", "x=" + (dir / "sig1.json").string()},
              {"--signature", (dir / "sig1.json").string()},
              {"--fallback-signature", "=" + (dir / "sig1.json").string()},
              {"--certificate"}}) {
            // Picks the option's value, or the option itself when it stands alone: 1 % 2 is 1, and
            // 1 % 1 is 0.
            SCOPED_TRACE(bad[1 % bad.size()]);
            Child c(bad, out, err);
            EXPECT_EQ(c.wait_exit(), 2);
            EXPECT_NE(read_file(err).find("Usage:"), std::string::npos);
        }
    }
    const auto port_file = (dir / "port").string();
    // --cert and --key set up the TLS connection, while --certificate names a file served as
    // content. Both hold the same chain here but are independent options.
    Child server(
        {"--port", "0", "--cert", test_pki("server-chain.pem"), "--key", test_pki("server-key.pem"),
         "--certificate", (dir / "chain.pem").string(), "--certificate-last-modified",
         "Tue, 01 Dec 2026 10:00:00 GMT", "--signature", "1=" + (dir / "sig1.json").string(),
         "--fallback-signature", "files.example.test.1.json=" + (dir / "fallback.json").string(),
         "--port-file", port_file},
        out, err);
    ASSERT_GT(server.pid(), 0);
    ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); })) << read_file(err);
    httplib::SSLClient c("127.0.0.1", std::stoi(read_file(port_file)));
    c.set_ca_cert_path(test_pki("ca.pem"));
    c.enable_server_certificate_verification(true);

    auto cert = c.Get("/quillet/2.X/cert");
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->status, 200);
    EXPECT_EQ(cert->body, chain);
    EXPECT_EQ(cert->get_header_value("Last-Modified"), "Tue, 01 Dec 2026 10:00:00 GMT");
    // Sending the ETag back has to give 304, so a client can ask again without fetching the chain
    // a second time.
    EXPECT_EQ(
        c.Get("/quillet/2.X/cert", {{"If-None-Match", cert->get_header_value("ETag")}})->status,
        304);
    auto sig = c.Get("/rest/public/1.0/workgroup/signature?revision=1");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->body, R"({"signature": "one"})");
    // Only revision 1 was given on the command line, and another number must not fall back to it.
    EXPECT_EQ(c.Get("/rest/public/1.0/workgroup/signature?revision=2")->status, 404);
    auto fallback = c.Get("/quillet/signatures/files.example.test.1.json");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->body, R"({"signature": "fallback"})");
}

}  // namespace
