// The trust store shared by every outgoing transfer: parsed once, parsed again when the bundle
// changes or another one is named, and never trusting a server of a CA it does not hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_server.hpp"
#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/trust_store.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"

namespace hc = quillet::http_client;
using quillet::testing::FakeFileServer;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::write_file;

namespace {

// The development PKI of the build: a CA other than the test PKI's.
std::string dev_pki(const std::string& file) {
    return std::string(QUILLET_BINARY_DIR) + "/dev-pki/" + file;
}

// Rewrites `path` with `content` and moves its modification time on, as a bundle update would.
void replace_bundle(const std::filesystem::path& path, const std::string& content) {
    const auto before = std::filesystem::last_write_time(path);
    write_file(path, content);
    std::filesystem::last_write_time(path, before + std::chrono::seconds(10));
}

class TrustStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quillet::set_local_config_for_tests(quillet::LocalConfig{});
        quillet::log::init(quillet::log::INFO, {.folder = logs.str(), .capture_stderr = false});
        test_server.start();
        other_ca_server.start();
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        quillet::log::shutdown();
        quillet::set_local_config_for_tests(std::nullopt);
    }
    // The curl code of a failed GET of `server`, or 0 when it got an answer.
    static int outcome(const FakeFileServer& server) {
        hc::HTTPClient client;
        try {
            return client.get(server.base_url() + "/no-such-file", {.skip_logs = true})
                               .status_code() > 0
                       ? 0
                       : -1;
        } catch (const hc::RequestException& e) {
            return e.curl_code();
        }
    }

    TempDir logs;
    TempDir dir;
    FakeFileServer test_server{
        {.cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")}};
    // Its certificate (for 127.0.0.1 too) comes from the development CA.
    FakeFileServer other_ca_server{
        {.cert_file = dev_pki("server-chain.pem"), .key_file = dev_pki("server-key.pem")}};
};

TEST_F(TrustStoreTest, OnlyServersOfTheTrustedCaAreAnsweredAndTheBundleIsParsedOnce) {
    const auto bundle = dir / "bundle.pem";
    write_file(bundle, read_file(test_pki("ca.pem")));
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const unsigned loads = hc::process_trust_store().loads();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcome(test_server), 0);
        EXPECT_EQ(outcome(other_ca_server), 60);  // peer verification failed
    }
    EXPECT_EQ(hc::process_trust_store().loads(), loads + 1);
}

TEST_F(TrustStoreTest, AChangedBundleOrAnotherFileIsParsedAgainForTheNextTransfer) {
    const auto bundle = dir / "bundle.pem";
    write_file(bundle, read_file(test_pki("ca.pem")));
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ASSERT_EQ(outcome(test_server), 0);
    ASSERT_EQ(outcome(other_ca_server), 60);

    // The CA update drops the test CA and brings the other one.
    replace_bundle(bundle, read_file(dev_pki("ca.pem")));
    EXPECT_EQ(outcome(test_server), 60);
    EXPECT_EQ(outcome(other_ca_server), 0);

    // Another bundle named by the variable.
    const auto both = dir / "both.pem";
    write_file(both, read_file(test_pki("ca.pem")) + read_file(dev_pki("ca.pem")));
    ::setenv("SSL_CERT_FILE", both.c_str(), 1);
    EXPECT_EQ(outcome(test_server), 0);
    EXPECT_EQ(outcome(other_ca_server), 0);
}

TEST_F(TrustStoreTest, ABundleThatCannotBeUsedFailsTheTransferInsteadOfTrustingAnything) {
    const auto bundle = dir / "bundle.pem";
    write_file(bundle, read_file(test_pki("ca.pem")));
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ASSERT_EQ(outcome(test_server), 0);
    for (const std::string& content : {std::string(), std::string("not a certificate\n")}) {
        SCOPED_TRACE(content);
        replace_bundle(bundle, content);
        EXPECT_EQ(outcome(test_server), 77);  // CURLE_SSL_CACERT_BADFILE
        EXPECT_EQ(outcome(other_ca_server), 77);
    }
    ::setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
    EXPECT_EQ(outcome(test_server), 77);
}

TEST(TrustStore, StoresAreSharedUntilTheSourceChanges) {
    hc::TrustStore store;
    const hc::TrustSource test_ca{test_pki("ca.pem"), ""};
    auto first = store.acquire(test_ca);
    auto second = store.acquire(test_ca);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(store.loads(), 1u);
    auto other = store.acquire({dev_pki("ca.pem"), ""});
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), first->get());  // the first one lives on for its holders
    EXPECT_EQ(store.loads(), 2u);
    EXPECT_FALSE(store.acquire({"", ""}));
}

}  // namespace
