// The stand-in file server as update server (certificate chain, static signature files) and as
// publisher of signed domain records, in-process over real TLS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "fake_server.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"

using quillet::testing::FakeFileServer;
using quillet::testing::FakeFileServerOptions;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::write_file;

namespace {

const std::string kCertPath = "/quillet/2.X/cert";
const std::string kSignaturePath = "/rest/public/1.0/workgroup/signature";
// The two blocks hold stub bodies. The tests use this text only as bytes to compare and to hash,
// so it never has to decode into real certificates.
const std::string kChain =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
const std::string kDocument = R"({"signature": "MEUC", "subject": {"expires": 1, "domains": []}})";

// googletest builds a fresh fixture for each test, so stored certificates, signatures, scripts and
// the request log start anew every time. The server is started in the constructor, before a test
// body asks for its port.
class UpdateServerTest : public ::testing::Test {
  protected:
    UpdateServerTest()
        : server(FakeFileServerOptions{.cert_file = test_pki("server-chain.pem"),
                                       .key_file = test_pki("server-key.pem")}) {
        server.start();
    }

    // Opens a new TLS client per call and checks the server against the test CA. The result
    // converts to false when no response arrived, which is why several tests assert it before
    // reading the status.
    httplib::Result get(const std::string& target, const httplib::Headers& headers = {}) {
        httplib::SSLClient c("127.0.0.1", server.port());
        c.set_ca_cert_path(test_pki("ca.pem"));
        c.enable_server_certificate_verification(true);
        // The target must reach the server exactly as written, query string included, because the
        // signature cases depend on its precise spelling.
        c.set_url_encode(false);
        c.set_connection_timeout(30);
        c.set_read_timeout(30);
        return c.Get(target, headers);
    }

    // The quoted lower-case MD5 of `text`, computed by the service's own checksum helper.
    std::string quoted_md5(const std::string& text) {
        // Each call overwrites the same scratch file, so the digest covers just the text passed
        // last and can be computed repeatedly within one test.
        write_file(dir / "md5", text);
        return "\"" + quillet::get_checksum((dir / "md5").string(), quillet::HASH_MD5) + "\"";
    }

    TempDir dir;
    FakeFileServer server;
};

TEST_F(UpdateServerTest, CertificateAnswersWithEtagLastModifiedAndNotModified) {
    auto none = get(kCertPath);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);

    server.set_certificate(kChain, "Tue, 01 Dec 2026 10:00:00 GMT");
    const std::string etag = quoted_md5(kChain);
    // 32 hexadecimal digits plus the two quotes make 34 characters.
    ASSERT_EQ(etag.size(), 34u);

    struct Case {
        const char* what;
        std::string if_none_match;  // empty: header not sent
        int status;
    };
    // The quotes belong to the validator: substr(1, 32) cuts them off the 34-character tag, and
    // that bare digest is expected to get the full 200 answer. An exact match alone yields 304.
    const Case cases[] = {
        {"no validator", "", 200},
        {"empty checksum", "\"\"", 200},
        {"another checksum", "\"0123456789abcdef0123456789abcdef\"", 200},
        {"the checksum unquoted", etag.substr(1, 32), 200},
        {"the current checksum", etag, 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Headers h;
        if (!c.if_none_match.empty()) h.emplace("If-None-Match", c.if_none_match);
        auto r = get(kCertPath, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->get_header_value("ETag"), etag);
        // A 304 carries no body but still repeats ETag and Last-Modified, so both headers are
        // checked for all the cases.
        EXPECT_EQ(r->body, c.status == 200 ? kChain : "");
        EXPECT_EQ(r->get_header_value("Last-Modified"), "Tue, 01 Dec 2026 10:00:00 GMT");
    }

    // Without a date no Last-Modified; a new chain gets a new ETag.
    const std::string renewed = kChain + kChain;
    server.set_certificate(renewed);
    // Sends the tag of the previous chain. It no longer matches after the renewal, so the full new
    // chain has to come back instead of a 304.
    auto r = get(kCertPath, {{"If-None-Match", etag}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, renewed);
    EXPECT_EQ(r->get_header_value("ETag"), quoted_md5(renewed));
    EXPECT_FALSE(r->has_header("Last-Modified"));

    server.set_certificate(std::nullopt);
    EXPECT_EQ(get(kCertPath)->status, 404);
}

// The gone state outranks both the stored chain and a matching If-None-Match, which would
// otherwise give 200 and 304. Clearing it brings the chain back without storing it again, so the
// flag must not discard the certificate.
TEST_F(UpdateServerTest, CertificateGoneAnswers410UntilCleared) {
    server.set_certificate(kChain);
    server.set_certificate_gone(true);
    EXPECT_EQ(get(kCertPath)->status, 410);
    EXPECT_EQ(get(kCertPath, {{"If-None-Match", quoted_md5(kChain)}})->status, 410);
    server.set_certificate_gone(false);
    EXPECT_EQ(get(kCertPath)->status, 200);
}

TEST_F(UpdateServerTest, SignaturesByRevisionAndFallbackFilesByName) {
    server.set_signature(1, kDocument);
    server.set_signature(2, "{\"other\": true}");
    server.set_fallback_signature("files.example.test.1.json", kDocument);

    struct Case {
        std::string target;
        int status;
        std::string body;  // expected on 200
    };
    // The revision is matched as a number, not as text: "01" finds revision 1. Trailing
    // characters, an empty value, a missing parameter and a value too large for 32 bits all end in
    // 404. Fallback files go by exact name, so a further path segment or an empty name finds
    // nothing.
    const Case cases[] = {
        {kSignaturePath + "?revision=1", 200, kDocument},
        {kSignaturePath + "?revision=2", 200, "{\"other\": true}"},
        {kSignaturePath + "?revision=3", 404, ""},
        {kSignaturePath + "?revision=01", 200, kDocument},
        {kSignaturePath + "?revision=1x", 404, ""},
        {kSignaturePath + "?revision=", 404, ""},
        {kSignaturePath + "?revision=99999999999999", 404, ""},
        {kSignaturePath, 404, ""},
        {"/quillet/signatures/files.example.test.1.json", 200, kDocument},
        {"/quillet/signatures/files.example.test.2.json", 404, ""},
        {"/quillet/signatures/", 404, ""},
        {"/quillet/signatures/files.example.test.1.json/x", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.body);
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        }
    }
    // No token is needed, and another method is refused.
    httplib::SSLClient c("127.0.0.1", server.port());
    c.set_ca_cert_path(test_pki("ca.pem"));
    c.enable_server_certificate_verification(true);
    // The method is judged before the content: no certificate is stored in this test, yet a POST
    // to its path gives 405 and not 404.
    EXPECT_EQ(c.Post(kSignaturePath + "?revision=1", "{}", "application/json")->status, 405);
    EXPECT_EQ(c.Post(kCertPath, "{}", "application/json")->status, 405);
}

TEST_F(UpdateServerTest, ScriptsTakePrecedenceAndEveryRequestIsRecorded) {
    server.set_certificate(kChain);
    server.set_signature(1, kDocument);
    // With times = 1 the script is used up by the first matching request, and the second falls
    // through to the stored certificate. The signature script names the path without a query, yet
    // applies to a request that has one.
    server.script({.path = kCertPath, .status = 503, .times = 1});
    server.script({.path = kSignaturePath, .status = 302, .times = 1});
    EXPECT_EQ(get(kCertPath)->status, 503);
    EXPECT_EQ(get(kCertPath)->status, 200);
    // httplib does not follow redirects unless told to, so the 302 itself is visible here.
    EXPECT_EQ(get(kSignaturePath + "?revision=1")->status, 302);
    EXPECT_EQ(get(kSignaturePath + "?revision=1")->status, 200);

    get(kCertPath, {{"If-None-Match", "\"\""}, {"Cache-Control", "max-age=0"}});
    // The three entries are the scripted 503, the normal 200 and the conditional request just
    // sent, so scripted answers are logged too.
    const auto log = server.requests_to(kCertPath, "GET");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.back().header("If-None-Match"), "\"\"");
    EXPECT_EQ(log.back().header("Cache-Control"), "max-age=0");
    EXPECT_EQ(server.requests_to(kSignaturePath).back().query, "revision=1");
}

}  // namespace
