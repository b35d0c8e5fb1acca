// The fake server's demo page, its sign-in and the path where the page reports what it sees.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "const/provisioned.hpp"
#include "fake_server.hpp"

using json = nlohmann::json;
using quillet::testing::FakeFileServer;
using quillet::testing::FakeFileServerOptions;
using quillet::testing::kFakeDemoReportMax;
using quillet::testing::kFakeDemoReportsKept;

namespace {

// The configuration the page's script starts from.
json page_config(const std::string& html) {
    // Cuts out the text between the mark and the first ";\n". JSON strings can't hold a raw line
    // break, so a value can't end the cut early. A missing mark gives null and bad JSON a
    // discarded value; is_object() is false for both.
    const std::string mark = "const CFG = ";
    const auto b = html.find(mark);
    if (b == std::string::npos) return json();
    const auto e = html.find(";\n", b);
    return json::parse(html.substr(b + mark.size(), e - b - mark.size()), nullptr, false);
}

// The value of query parameter `name` in `url`, as sent (still percent-encoded).
std::string raw_param(const std::string& url, const std::string& name) {
    const auto q = url.find('?');
    if (q == std::string::npos) return "";
    // The added "&" makes the first parameter look like the others, so a name matches only as a
    // whole: "id" isn't found inside "device_id=".
    const std::string query = "&" + url.substr(q + 1);
    const auto p = query.find("&" + name + "=");
    if (p == std::string::npos) return "";
    const auto start = p + name.size() + 2;
    // For the last parameter find() gives npos, and substr() then stops at the end of the text.
    return query.substr(start, query.find('&', start) - start);
}

// The "Location" header of the answer to GET `target` exactly as sent (the library's client
// decodes it).
std::string raw_location(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        // "Connection: close" makes the server end the connection after the answer, which is what
        // ends the recv() loop below.
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, n);
        }
    }
    ::close(fd);
    const std::string mark = "\r\nLocation: ";
    const auto b = answer.find(mark);
    if (b == std::string::npos) return "";
    // Takes the rest of the header line. A failed connection and an answer without the header both
    // give "", so callers see a missing redirect either way.
    return answer.substr(b + mark.size(), answer.find("\r\n", b + mark.size()) - b - mark.size());
}

// Starts the server in the constructor, so that a derived fixture can pass its options before
// anything listens. Plain tests run with the defaults.
class DemoPageTest : public ::testing::Test {
  protected:
    explicit DemoPageTest(FakeFileServerOptions options = {}) : server_(std::move(options)) {
        server_.start();
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", server_.port()); }

    FakeFileServer server_;
};

// Both values differ from what the default fixture shows, so a test that sees them knows they came
// from the options.
class DemoPageWithOptionsTest : public DemoPageTest {
  protected:
    DemoPageWithOptionsTest()
        : DemoPageTest({.service_url = "https://svc.test:1234", .demo_user = "dora"}) {}
};

TEST_F(DemoPageTest, ListsTheStoresFilesAndTalksToTheLocalServiceByDefault) {
    server_.put_file("/docs/plan.txt", "plan");
    server_.put_file("/report.docx", "doc");
    server_.put_file("/docs/.hidden", "not listed");
    auto r = client().Get("/?user=carol");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const auto config = page_config(r->body);
    ASSERT_TRUE(config.is_object()) << r->body;
    // The list must match exactly: files in folders appear with their full path, and the one whose
    // name starts with a dot is left out.
    EXPECT_EQ(config["files"], json({"/docs/plan.txt", "/report.docx"}));
    EXPECT_EQ(config["user"], "carol");
    EXPECT_EQ(config["service"],
              std::string("https://") + quillet::provisioned::LOCAL_HOSTNAME + ":9404");
    // Unset parameters come as empty strings, not as missing keys.
    EXPECT_EQ(config["auto"], "");
    EXPECT_EQ(config["resume"], "");
    // Self-contained: nothing is loaded from elsewhere.
    EXPECT_EQ(r->body.find(" src="), std::string::npos);
    EXPECT_EQ(r->body.find("<link"), std::string::npos);
}

TEST_F(DemoPageTest, TextFromTheAddressCannotEndThePagesScript) {
    // An HTML parser ends a script at the first "</script>", even inside a string, so the name
    // must be escaped in the page yet parse back to the same text.
    const std::string user = "</script><script>alert(1)</script>&";
    auto r = client().Get("/?user=" + httplib::detail::encode_query_param(user));
    ASSERT_TRUE(r);
    std::size_t closings = 0;
    for (auto p = r->body.find("</script>"); p != std::string::npos;
         p = r->body.find("</script>", p + 1))
        ++closings;
    // The one closing tag left is the page's own.
    EXPECT_EQ(closings, 1u);
    EXPECT_EQ(page_config(r->body)["user"], user);
}

TEST_F(DemoPageTest, ReadsTheQueryFromThePathTheServiceSendsTheBrowserBackTo) {
    // The service appends the percent-encoded path the page asked to come back to: after the
    // sign-in of an edit "/?resume=%2Fdocs%2Fplan.txt&user=carol", after the sign-in that a
    // refused token needs "/?user=carol".
    struct Case {
        const char* path;
        const char* resume;
        const char* user;
    };
    // Two rounds of decoding are needed. The first turns "%3Fresume%3D%252Fdocs" into
    // "?resume=%2Fdocs", and reading that as a query turns "%2Fdocs" into "/docs".
    for (const Case& c :
         {Case{"/%3Fresume%3D%252Fdocs%252Fplan.txt%26user%3Dcarol", "/docs/plan.txt", "carol"},
          Case{"/%3Fuser%3Dcarol", "", "carol"}}) {
        auto r = client().Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        const auto config = page_config(r->body);
        EXPECT_EQ(config["resume"], c.resume) << c.path;
        EXPECT_EQ(config["user"], c.user) << c.path;
        EXPECT_EQ(config["auto"], "") << c.path;
    }
    // Other paths are still unknown.
    auto other = client().Get("/%3Ffoo");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    // Here the part before the encoded "?" is "/x", not "/", so it isn't the demo page.
    EXPECT_EQ(client().Get("/x%3Fresume%3D1")->status, 404);
}

TEST_F(DemoPageWithOptionsTest, OptionsSetTheServiceAndTheDefaultUser) {
    auto r = client().Get("/?auto=/a.txt");
    ASSERT_TRUE(r);
    const auto config = page_config(r->body);
    EXPECT_EQ(config["service"], "https://svc.test:1234");
    // The address names no user, so the one from the options stands in.
    EXPECT_EQ(config["user"], "dora");
    EXPECT_EQ(config["auto"], "/a.txt");
    EXPECT_NE(client().Get("/__demo/probe")->body.find("\"https://svc.test:1234\""),
              std::string::npos);
}

TEST_F(DemoPageWithOptionsTest, SignInIssuesATokenOfTheUserAndHandsItToTheService) {
    server_.put_file("/docs/plan.txt", "plan");
    // The device id decodes to "dev 1&x". Unless it is encoded again in the redirect, its "&"
    // would cut the value short.
    const std::string signin = "/signin?device_id=dev%201%26x&user=carol&back=" +
                               httplib::detail::encode_query_param("/?resume=%2Fdocs%2Fplan.txt");
    auto r = client().Get(signin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    // Signs in a second time, since the client above shows a decoded Location. The token used
    // below comes from this answer.
    const auto location = raw_location(server_.port(), signin);
    EXPECT_EQ(location.rfind("https://svc.test:1234/quillet/oauth?access_token=", 0), 0u)
        << location;
    EXPECT_EQ(raw_param(location, "device_id"), "dev%201%26x");
    // The slashes in `resume` were encoded already, so encoding the whole path once more turns %2F
    // into %252F. The service can then undo exactly one layer.
    EXPECT_EQ(raw_param(location, "redirect_url"), "%2F%3Fresume%3D%252Fdocs%252Fplan.txt");
    const auto token = raw_param(location, "access_token");
    ASSERT_FALSE(token.empty());

    // The server accepts the token, and locks taken with it belong to the user.
    const httplib::Headers auth = {
        {"Authorization", "OAUTH oauth_token=" + token + ",oauth_version=2.0"}};
    auto download = client().Get("/api/v1/fs-content/docs/plan.txt", auth);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, "plan");
    // The lock request names no user, so the owner checked below can only come from the token.
    auto lock = client().Post("/api/v1/fs/docs/plan.txt", auth,
                              R"({"action": "lock", "lock_timeout": 660, "lock_token": ""})",
                              "application/json");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->status, 200) << lock->body;
    ASSERT_TRUE(server_.lock_of("/docs/plan.txt"));
    EXPECT_EQ(server_.lock_of("/docs/plan.txt")->owner, "carol");

    // Without a user in the address the default user signs in; each sign-in has its own token.
    const auto again = raw_location(server_.port(), "/signin?device_id=d2&back=/");
    EXPECT_EQ(raw_param(again, "redirect_url"), "%2F");
    EXPECT_NE(raw_param(again, "access_token"), token);
}

TEST_F(DemoPageTest, SignInRefusesIncompleteRequests) {
    struct Case {
        const char* target;
        int status;
    };
    // Each row spoils one thing: no device id, no way back, a way back that is a full address and
    // not a path, a user that decodes to a blank, and no user at all. The last is refused because
    // this fixture has no default user.
    for (const Case& c :
         {Case{"/signin?user=carol&back=/", 400}, Case{"/signin?device_id=d&user=carol", 400},
          Case{"/signin?device_id=d&user=carol&back=https://evil.test/", 400},
          Case{"/signin?device_id=d&user=%20&back=/", 400},
          Case{"/signin?device_id=d&back=/", 400}}) {
        auto r = client().Get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        // A refusal must not redirect, since the redirect is what carries a token.
        EXPECT_TRUE(r->get_header_value("Location").empty()) << c.target;
    }
    EXPECT_EQ(client().Post("/signin?device_id=d&user=c&back=/", "", "text/plain")->status, 405);
}

TEST_F(DemoPageTest, ReportsAreKeptInOrderWithinTheirBounds) {
    auto c = client();
    // One connection serves all the posts below, and without TCP_NODELAY small writes on it could
    // wait for delayed acknowledgements.
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    struct Case {
        std::string body;
        int status;
    };
    // A report must be a JSON object, so the valid array is refused like broken text. The large
    // body holds kFakeDemoReportMax letters plus 11 bytes of JSON around them, just over the
    // limit.
    for (const Case& k :
         {Case{R"({"event": "loaded"})", 204}, Case{"not json", 400}, Case{"[1, 2]", 400},
          Case{R"({"big": ")" + std::string(kFakeDemoReportMax, 'x') + "\"}", 413},
          Case{R"({"event": "status"})", 204}}) {
        auto r = c.Post("/__demo/report", k.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.body.substr(0, 40);
    }
    // The three refused bodies left no trace between the two accepted ones.
    EXPECT_EQ(server_.demo_reports(),
              (std::vector<json>{{{"event", "loaded"}}, {{"event", "status"}}}));
    EXPECT_EQ(c.Get("/__demo/report")->status, 405);

    // Starts from empty, so that the numbers below depend on the loop alone.
    server_.clear_demo_reports();
    for (std::size_t i = 0; i < kFakeDemoReportsKept + 5; ++i)
        ASSERT_EQ(c.Post("/__demo/report", json{{"n", i}}.dump(), "application/json")->status, 204);
    const auto kept = server_.demo_reports();
    ASSERT_EQ(kept.size(), kFakeDemoReportsKept);
    // Five more than the limit were sent, so the oldest, 0 to 4, were dropped and the list starts
    // at 5.
    EXPECT_EQ(kept.front()["n"], 5);
    EXPECT_EQ(kept.back()["n"], kFakeDemoReportsKept + 4);
}

}  // namespace
