/*
 * Runs a real web server on the loopback address and checks which cross-origin headers its answers
 * carry. The fixture puts a fake domain check in place, mounts the client app and starts the
 * server before a test sends anything. A request then passes from the HTTP client through the
 * server to the fake, which notes what it was asked and accepts a single origin. The tests compare
 * three results: the answer's headers, the errors that reached the log sink, and the questions
 * noted by the fake.
 */
#include "client/cors.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "client/api.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "validator/validators.hpp"

using namespace quillet;

namespace {

// Signs one origin; remembers what each check was asked.
class OneSignedOrigin : public validator::DomainSignatureCheck {
  public:
    bool validate(const std::optional<std::string>& origin, const std::string& value,
                  std::optional<bool> cau, bool fetch) override {
        std::lock_guard g(m);
        asked.push_back({origin.value_or("<none>"), value, cau.has_value(), fetch});
        return value == "https://files.example";
    }
    // Keeps only whether an access URL was given, not its value, because the test needs no more
    // than its absence.
    struct Ask {
        std::string origin, value;
        bool cau_given, fetch;
    };
    std::mutex m;
    std::vector<Ask> asked;
};

// Member order matters: client_ and server_ take bus_ when constructed, so bus_ is declared before
// them and destroyed after them.
class CorsTest : public ::testing::Test {
  protected:
    // The signer and the app are in place before start(), so the first request already meets both.
    void SetUp() override {
        log::init(20, {.folder = logs_.str(), .capture_stderr = false});
        // The sink captures this and may be called from server threads, hence the lock. TearDown
        // shuts the log down while errors_ and m_ still exist.
        log::add_sink([this](const log::Record& r) {
            std::lock_guard g(m_);
            if (r.level >= log::ERROR) errors_.push_back(r.message);
        });
        validator::set_domain_signature_check(signer_);
        server_.mount(client_.make_app());
        ServerConfig cfg;
        // Port 0 lets the system pick a free port; send() then asks bound_port() for the real one.
        cfg.port = 0;
        server_.configure(cfg);
        server_.start();
    }
    // The server stops first, so the check and the log are still there for requests it is
    // finishing. The check was set through a free function, not on the server, so it is reset here
    // to keep it out of later tests.
    void TearDown() override {
        server_.stop();
        validator::set_domain_signature_check(nullptr);
        log::shutdown();
    }
    // An empty origin means no Origin header at all, not an empty one. Methods other than OPTIONS
    // and POST go out as GET. The result is false when no answer came, so callers assert it before
    // reading the status.
    httplib::Result send(const std::string& method, const std::string& path,
                         const std::string& origin) {
        httplib::Client cli("127.0.0.1", server_.bound_port());
        cli.set_keep_alive(true);  // as browsers do
        httplib::Headers h;
        if (!origin.empty()) h.emplace("Origin", origin);
        if (method == "OPTIONS") return cli.Options(path, h);
        if (method == "POST") return cli.Post(path, h, "", "text/plain");
        return cli.Get(path, h);
    }
    // Returns a copy made under the lock, so the caller can compare it while the sink stays
    // active.
    std::vector<std::string> errors() {
        std::lock_guard g(m_);
        return errors_;
    }

    quillet::testing::TempDir logs_;
    std::shared_ptr<OneSignedOrigin> signer_ = std::make_shared<OneSignedOrigin>();
    EngineBus bus_;
    Client client_{bus_};
    WebServer server_{bus_};
    std::mutex m_;
    std::vector<std::string> errors_;
};

TEST_F(CorsTest, PreflightsAnswerNoContentWithTheirHeadersOnAnyPathUnderTheMount) {
    // The last path has no handler (a GET there gives 404 in the next test), yet its preflight
    // must still get 204.
    for (const std::string path : {"/quillet/version", "/quillet/status", "/quillet/nowhere"}) {
        for (const std::string origin : {"https://files.example", "", "https://evil.example"}) {
            auto res = send("OPTIONS", path, origin);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 204) << path;
            EXPECT_EQ(res->body, "");
            EXPECT_FALSE(res->has_header("Content-Type"));
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
                      "Accept, Content-Type, Origin");
            EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "Content-Type");
            EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "2592000");
            EXPECT_EQ(res->get_header_value("Connection"), "keep-alive");
            // get_header_value gives "" for a missing header, so the absent and the unsigned
            // origin are both expected to yield "".
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
                      origin == "https://files.example" ? origin : "")
                << path << " " << origin;
        }
    }
}

TEST_F(CorsTest, OnlyASignedHttpsOriginIsGrantedAndTheGrantStaysOnErrorAnswers) {
    struct Case {
        std::string method, path, origin;
        int status;
        bool granted;
        std::string error;  // logged refusal, empty when none
        bool domain_asked;
    };
    // A refused origin changes only the header and the log: the evil.example GET still gets 200.
    // In the other direction, the 405 and 404 rows must still carry the grant.
    const Case cases[] = {
        {"GET", "/quillet/version", "https://files.example", 200, true, "", true},
        {"POST", "/quillet/version", "https://files.example", 405, true, "", true},
        {"GET", "/quillet/nowhere", "https://files.example", 404, true, "", true},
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
        // The cases share one fixture and one server, so both records are emptied before each
        // request; otherwise the size check below would count earlier cases.
        signer_->asked.clear();
        {
            std::lock_guard g(m_);
            errors_.clear();
        }
        auto res = send(c.method, c.path, c.origin);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.granted ? c.origin : "");
        // Compares the whole list, so a second error line fails the case too, as does any error
        // logged for the 404 and 405 rows.
        EXPECT_EQ(errors(), c.error.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.error});
        if (c.domain_asked) {
            // Stops here unless exactly one question was asked, since the lines below index
            // element 0.
            ASSERT_EQ(signer_->asked.size(), 1u);
            // The origin is judged as itself: both the page's origin and the name checked, with
            // no access-URL constraint and downloading allowed.
            EXPECT_EQ(signer_->asked[0].origin, c.origin);
            EXPECT_EQ(signer_->asked[0].value, c.origin);
            EXPECT_FALSE(signer_->asked[0].cau_given);
            EXPECT_TRUE(signer_->asked[0].fetch);
        } else {
            EXPECT_TRUE(signer_->asked.empty());
        }
    }
}

}  // namespace
