/*
 * Drives validate_request with hand-built requests against one endpoint and checks what comes out:
 * the status and text of a refusal, the request body afterwards, and the logged lines. The fixture
 * installs a recording domain check and a log sink before each test and removes the check and
 * shuts the log down afterwards. The run helper turns a thrown WebError into a value, so accepted
 * and refused requests are compared in the same way. The last test looks only at how the hook is
 * registered on a WebApp.
 */
#include "validator/request_hook.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/test_support.hpp"
#include "validator/validators.hpp"

using namespace quillet;
using namespace quillet::validator;

namespace {

// Remembers the origin each domain check saw; signs one URL.
class OriginRecorder : public DomainSignatureCheck {
  public:
    bool validate(const std::optional<std::string>& origin, const std::string& value,
                  std::optional<bool>, bool) override {
        // Recorded before the answer is worked out, so a refused value leaves an entry too.
        origins.push_back(origin);
        return value == "https://files.example";
    }
    bool answers_now(const std::optional<std::string>&) const override { return true; }
    std::vector<std::optional<std::string>> origins;
};

class ValidateHookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init(log::DEBUG, {.folder = (logs_.path() / "").string(), .capture_stderr = false});
        // The sink captures this, so the log has to be shut down while m_ and errors_ still exist;
        // TearDown runs before the fixture's members are destroyed.
        log::add_sink([this](const log::Record& r) {
            std::lock_guard g(m_);
            errors_.push_back(r.context + "|" + r.message);
        });
        set_domain_signature_check(domain_);
        endpoint_.name = "edit";
        endpoint_.methods = {"POST"};
        endpoint_.json_in = true;
        // The schema is found under the VALIDATE_TOOL key; a test that clears the tools map turns
        // checking off for this endpoint.
        endpoint_.tools[VALIDATE_TOOL] = edit_schema();
    }
    void TearDown() override {
        set_domain_signature_check(nullptr);
        log::shutdown();
    }
    std::vector<std::string> errors() {
        std::lock_guard g(m_);
        return errors_;
    }
    // Runs the hook; returns the status and message of the refusal, or 0 and "".
    std::pair<int, std::string> run(WebRequest& req) {
        WebResponse res;
        try {
            validate_request(req, res, &endpoint_);
            return {0, ""};
        } catch (const WebError& e) {
            // Only WebError becomes a result. Another exception type would escape from here and
            // fail the test.
            return {e.status, e.what()};
        }
    }
    static WebRequest post(Json body) {
        WebRequest req;
        req.method = "POST";
        req.json = std::move(body);
        return req;
    }
    // A valid body chosen so that validation visibly changes it: " bob" loses its blank, "cfs"
    // becomes "CFS", and "more" is dropped.
    static Json edit_body() {
        return {{"cfs_url", "https://files.example"},
                {"fs_path", "/a.docx"},
                {"user", " bob"},
                {"type", "cfs"},
                {"more", 1}};
    }

    quillet::testing::TempDir logs_;
    std::mutex m_;
    std::vector<std::string> errors_;
    std::shared_ptr<OriginRecorder> domain_ = std::make_shared<OriginRecorder>();
    Endpoint endpoint_;
};

TEST_F(ValidateHookTest, ReplacesTheBodyWithTheValidatedResult) {
    for (const std::string method : {"POST", "PUT", "PATCH"}) {
        WebRequest req = post(edit_body());
        req.method = method;
        req.headers.emplace("origin", "https://files.example");
        EXPECT_EQ(run(req), std::make_pair(0, std::string()));
        EXPECT_EQ(req.json, (Json{{"cfs_url", "https://files.example"},
                                  {"fs_path", "/a.docx"},
                                  {"user", "bob"},
                                  {"type", "CFS"}}));
    }
    WebRequest req = post(edit_body());
    run(req);
    // One entry for each of the three methods in the loop plus one for the last request, which
    // sends no origin header and so sits at index 3.
    ASSERT_EQ(domain_->origins.size(), 4u);
    EXPECT_EQ(domain_->origins[0], "https://files.example");
    EXPECT_EQ(domain_->origins[3], std::nullopt);  // no header
    EXPECT_TRUE(errors().empty());
}

TEST_F(ValidateHookTest, OtherMethodsAndEndpointsWithoutSchemaPassUnchecked) {
    for (const std::string method : {"GET", "OPTIONS", "DELETE"}) {
        WebRequest req = post(Json{{"junk", 1}});
        req.method = method;
        EXPECT_EQ(run(req).first, 0);
        // Validation drops or refuses keys the schema doesn't have, so a surviving "junk" shows
        // that the body was not touched.
        EXPECT_EQ(req.json, (Json{{"junk", 1}}));
    }
    // The next request is a POST again, which leaves the missing schema as the only reason for it
    // to pass.
    endpoint_.tools.clear();
    WebRequest req = post(Json{{"junk", 1}});
    EXPECT_EQ(run(req).first, 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(ValidateHookTest, MissingBodyIsRefused) {
    // A null JSON value stands for a request without a body. The client and the log get different
    // texts for it.
    WebRequest req = post(nullptr);
    EXPECT_EQ(run(req), std::make_pair(400, std::string("body: Should have JSON payload")));
    EXPECT_EQ(errors(), std::vector<std::string>{"CLIENT  |Input data is missing"});
}

TEST_F(ValidateHookTest, RefusalAnswers400AndLogsTheQuotedMessage) {
    Json body = edit_body();
    // The mixed case shows that the extension is matched regardless of case, while the message
    // repeats it as it was sent.
    body["fs_path"] = "/Shared/setup.Exe";
    WebRequest req = post(body);
    EXPECT_EQ(run(req), std::make_pair(400, std::string("fs_path: Should not have a .Exe extension")));
    EXPECT_EQ(req.json, body);  // left as sent
    // The logged text leaves out the "fs_path: " prefix that the client's answer carries.
    EXPECT_EQ(errors(),
              std::vector<std::string>{
                  "CLIENT  |Input validation failed: 'Should not have a .Exe extension'"});
}

TEST_F(ValidateHookTest, RegistersAtPriority50) {
    WebApp app;
    install_validate_hook(app);
    ASSERT_EQ(app.before_handler_hooks.size(), 1u);
    EXPECT_EQ(app.before_handler_hooks[0].first, 50);
}

}  // namespace
