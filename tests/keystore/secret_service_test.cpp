// The Secret Service back end against a real keyring daemon, and its behaviour when no Secret
// Service can be reached.
//
// scripts/test.sh runs the suite inside a private D-Bus session with gnome-keyring and sets
// QUILLET_KEYRING_HOME; there a missing Secret Service is a failure. Run on its own, the tests
// that need a keyring are skipped when none answers.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <botan/base64.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "keystore/credential_store.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet;
using namespace quillet::keystore;
using quillet::testing::ChildProcess;
using quillet::testing::TempDir;

namespace {

// Finds items by their two attributes, whatever schema name they were stored with.
const SecretSchema* attribute_schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.broval.Quillet.Test";
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// A service name of this test run alone, so that no entry of a real user is touched.
std::string unique_service() {
    static std::atomic<int> n{0};
    return "quillet-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) +
           "-" + std::to_string(n++);
}

// What libsecret itself finds for (service, account), read without the back end under test.
std::optional<std::string> lookup_directly(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* p = secret_password_lookup_sync(attribute_schema(), nullptr, &error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    if (!p) return std::nullopt;
    std::string out(p);
    secret_password_free(p);
    return out;
}

void clear_directly(const std::string& service) {
    secret_password_clear_sync(attribute_schema(), nullptr, nullptr, "service", service.c_str(),
                               nullptr);
}

// Why the Secret Service cannot be used here, or none when it answers and can store an item (an
// unlocked default collection is needed for that).
std::optional<std::string> secret_service_problem() {
    const auto probe = unique_service();
    try {
        // The back end's own time limit: a keyring daemon that a loaded machine starts on demand
        // may take seconds to answer.
        const auto store = make_secret_service_credential_store();
        store->read_secret(probe, "probe");
        store->write_secret(probe, "probe", "probe");
        clear_directly(probe);
        return std::nullopt;
    } catch (const CredentialStoreError& e) {
        return e.what();
    }
}

class RealKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto problem = secret_service_problem();
        if (!problem) return;
        if (std::getenv("QUILLET_KEYRING_HOME")) {
            FAIL() << "QUILLET_KEYRING_HOME is set but the Secret Service cannot be used: "
                   << *problem;
        }
        GTEST_SKIP() << "No usable Secret Service (" << *problem
                     << "); scripts/test.sh runs this test with a private gnome-keyring";
    }
    void TearDown() override {
        for (const auto& s : services_) clear_directly(s);
    }
    std::string service() {
        services_.push_back(unique_service());
        return services_.back();
    }
    std::vector<std::string> services_;
};

// The service program, which answers the back end's calls when it is set as their helper.
const std::string kServiceProgram = std::string(QUILLET_BINARY_DIR) + "/quillet";

// The back end making its calls in this process, or through the service program as its helper.
std::shared_ptr<CredentialStore> make_store(bool through_helper,
                                            std::chrono::milliseconds timeout = SECRET_SERVICE_TIMEOUT) {
    set_secret_service_helper(through_helper ? kServiceProgram : "");
    auto store = make_secret_service_credential_store(timeout);
    set_secret_service_helper("");
    return store;
}

TEST_F(RealKeyring, BackEndReadsWritesAndReplaces) {
    for (const bool through_helper : {false, true}) {
        SCOPED_TRACE(through_helper ? "through the helper" : "in this process");
        const auto svc = service();
        const auto store = make_store(through_helper);
        EXPECT_EQ(store->read_secret(svc, "broval"), std::nullopt);

        store->write_secret(svc, "broval", "first secret");
        EXPECT_EQ(store->read_secret(svc, "broval"), "first secret");
        EXPECT_EQ(lookup_directly(svc, "broval"), "first secret");

        // Any text passes whole, the helper's field marks included.
        store->write_secret(svc, "broval", "second secret é\n4:read,:,");
        EXPECT_EQ(store->read_secret(svc, "broval"), "second secret é\n4:read,:,");
        EXPECT_EQ(lookup_directly(svc, "broval"), "second secret é\n4:read,:,");
        EXPECT_EQ(store->read_secret(svc, "other"), std::nullopt);
        EXPECT_EQ(store->read_secret(svc + "-other", "broval"), std::nullopt);
    }
}

// Sends the keystore's entry to a service name of this test, and records what was asked for.
class RedirectingStore : public CredentialStore {
  public:
    RedirectingStore(std::shared_ptr<CredentialStore> real, std::string service)
        : real_(std::move(real)), service_(std::move(service)) {}
    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        asked.emplace_back(service, account);
        return real_->read_secret(service_, account);
    }
    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        asked.emplace_back(service, account);
        real_->write_secret(service_, account, secret);
    }
    std::vector<std::pair<std::string, std::string>> asked;

  private:
    std::shared_ptr<CredentialStore> real_;
    std::string service_;
};

TEST_F(RealKeyring, KeystoreKeepsItsMasterKeyInTheKeyring) {
    TempDir dir;
    log::init(log::DEBUG, {.folder = (dir / "logs").string(), .capture_stderr = false});
    db::reset_for_tests((dir / "broval_edit.db").string());
    db::create();
    const std::string device = "5d1f0c7a-7a4e-4c53-9a38-0e2f6c1d4b11";
    ASSERT_TRUE(db::add_cfs_user("alice", "https://acme.broval.test", device));

    const auto svc = service();
    auto first = std::make_shared<RedirectingStore>(make_secret_service_credential_store(), svc);
    set_credential_store_for_tests(first);
    set_access_token(device, "real-keyring-token");
    EXPECT_EQ(get_access_token(device), "real-keyring-token");

    const auto key = lookup_directly(svc, "broval");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 44u);
    EXPECT_EQ(Botan::base64_decode(*key).size(), 32u);
    for (const auto& [s, a] : first->asked) {
        EXPECT_EQ(s, provisioned::KEYRING_SERVICE);
        EXPECT_EQ(a, "broval");
    }

    // A new process with the same keyring reads the token with the stored key.
    // ... also when it asks through the helper, as the service does.
    auto second = std::make_shared<RedirectingStore>(make_store(true), svc);
    set_credential_store_for_tests(second);
    EXPECT_EQ(get_access_token(device), "real-keyring-token");
    EXPECT_EQ(lookup_directly(svc, "broval"), key);

    set_credential_store_for_tests(nullptr);
    db::reset_for_tests();
    log::shutdown();
}

// ---- Without a Secret Service ----

std::string self_path() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A socket that accepts connections into its backlog and never says a word.
class SilentSocket {
  public:
    explicit SilentSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
    }
    ~SilentSocket() { ::close(fd_); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

  private:
    std::string path_;
    int fd_ = -1;
};

// The child's side: reads a token through the keystore with the platform's own back end (or
// calls the back end directly with a short time limit) and prints what was raised.
TEST(SecretServiceChild, DISABLED_Run) {
    const char* mode = std::getenv("QUILLET_KEYSTORE_CHILD");
    ASSERT_NE(mode, nullptr) << "run only by SecretServiceUnavailable";
    try {
        if (std::string(mode) == "store" || std::string(mode) == "helper-store") {
            make_store(std::string(mode) == "helper-store", std::chrono::seconds(2))
                ->read_secret(unique_service(), "broval");
        } else {
            TempDir dir;
            db::reset_for_tests((dir / "broval_edit.db").string());
            db::create();
            const std::string device = "5d1f0c7a-7a4e-4c53-9a38-0e2f6c1d4b12";
            db::add_cfs_user("alice", "https://acme.broval.test", device);
            db::update_user_with_device_id("AAAA.AAAA", device);
            set_credential_store_for_tests(nullptr);
            get_access_token(device);
        }
        std::cout << "RESULT no error" << std::endl;
    } catch (const CredentialStoreError& e) {
        std::cout << "RESULT CredentialStoreError: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "RESULT other error: " << e.what() << std::endl;
    }
}

TEST(SecretServiceUnavailable, TokenOperationsFailWithTheBackEndsErrorWithoutHanging) {
    TempDir dir;
    const auto run_dir = dir / "run";
    std::filesystem::create_directory(run_dir);
    SilentSocket silent((dir / "silent").string());
    using Env = std::map<std::string, std::optional<std::string>>;
    const Env no_bus_anywhere = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                 {"DISPLAY", std::nullopt},
                                 {"XDG_RUNTIME_DIR", run_dir.string()}};
    struct Case {
        const char* name;
        std::string mode;
        std::optional<std::string> bus;
        std::string expected;
    };
    const Case cases[] = {
        {"no session bus", "keystore", std::nullopt,
         "RESULT CredentialStoreError: Secret Service: "},
        {"bus address leads nowhere", "keystore", "unix:path=" + (dir / "nothing").string(),
         "RESULT CredentialStoreError: Secret Service: "},
        {"bus never answers", "store", "unix:path=" + (dir / "silent").string(),
         "RESULT CredentialStoreError: Secret Service: no answer within 2 s"},
        {"no session bus, through the helper", "helper-store", std::nullopt,
         "RESULT CredentialStoreError: Secret Service: "},
        {"bus never answers, through the helper", "helper-store",
         "unix:path=" + (dir / "silent").string(),
         "RESULT CredentialStoreError: Secret Service: no answer within 2 s"},
    };
    int index = 0;
    for (const auto& c : cases) {
        Env env = no_bus_anywhere;
        env["QUILLET_KEYSTORE_CHILD"] = c.mode;
        if (c.bus) env["DBUS_SESSION_BUS_ADDRESS"] = *c.bus;
        const auto capture = dir / ("child" + std::to_string(index++));
        std::filesystem::create_directories(capture);
        const auto started = std::chrono::steady_clock::now();
        ChildProcess child({self_path(), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=SecretServiceChild.DISABLED_Run"},
                           env, capture.string());
        const auto status = child.wait(std::chrono::seconds(60));
        if (!status) child.signal(SIGKILL);
        ASSERT_TRUE(status.has_value()) << c.name << ": still waiting after 60 s";
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(*status, 0) << c.name << "\n" << child.stdout_text() << child.stderr_text();
        EXPECT_NE(child.stdout_text().find(c.expected), std::string::npos) << c.name << "\n"
                                                                           << child.stdout_text();
        EXPECT_LT(elapsed, std::chrono::seconds(30)) << c.name;
    }
}

// ---- The helper's side ----

TEST(SecretServiceHelper, AHelperThatCannotServeIsAnErrorOfTheStore) {
    struct Case {
        const char* name;
        std::string program;
        std::string expected;
    };
    const Case cases[] = {
        {"missing program", "/nonexistent/quillet", "Secret Service: cannot start the helper"},
        {"a program that answers nothing", "/bin/true",
         "Secret Service: the helper gave no answer (exit status 0)"},
        {"a program that fails", "/bin/false",
         "Secret Service: the helper gave no answer (exit status 1)"},
    };
    for (const auto& c : cases) {
        set_secret_service_helper(c.program);
        const auto store = make_secret_service_credential_store(std::chrono::seconds(2));
        set_secret_service_helper("");
        for (const bool write : {false, true}) {
            try {
                if (write)
                    store->write_secret("quillet-test", "broval", "secret");
                else
                    store->read_secret("quillet-test", "broval");
                ADD_FAILURE() << c.name << ": no error";
            } catch (const CredentialStoreError& e) {
                EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                    << c.name << ": " << e.what();
            }
        }
    }
}

TEST(SecretServiceHelper, RequestsThatAreNotWholeAreRefusedUnanswered) {
    const std::string requests[] = {
        "",
        "junk",
        "4:read,",
        "4:read,4:2000,1:s,1:a",         // the last field is not closed
        "4:read,4:2000,1:s,2:a,",        // a field longer than what follows
        "4:read,2:-5,1:s,1:a,",          // no time limit
        "4:read,4:2000,1:s,1:a,1:x,",    // a field too many
        "5:write,4:2000,1:s,1:a,",       // no secret to write
        "6:delete,4:2000,1:s,1:a,",      // not an operation of the helper
        "99999999:read,",                // a length no request has
    };
    for (const auto& request : requests) {
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::write(in[1], request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        ::close(in[1]);
        EXPECT_EQ(run_secret_service_helper(in[0], out[1]), 2) << request;
        ::close(in[0]);
        ::close(out[1]);
        char byte;
        EXPECT_EQ(::read(out[0], &byte, 1), 0) << request << ": something was answered";
        ::close(out[0]);
    }
}

}  // namespace

