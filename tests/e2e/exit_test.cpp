// How the service program ends: a clean exit after it has used the keystore, private folders
// tightened at start-up, and one program entry in the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "db/db.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 9404;

class ExitTest : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start() {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{quillet_binary()},
            std::map<std::string, std::optional<std::string>>{{"HOME", home.str()}}, out.str());
    }
    fs::path config() const { return home / "BrovalQuillet"; }
    std::string diagnostics(const ChildProcess& svc) {
        return svc.stderr_text() + read_file(config() / "logs/error.log");
    }
    TempDir home, out;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

// The start-up import encrypts a clear-text token, which caches a derived device key in the
// crypto library's secure memory; the process must still end cleanly on SIGTERM.
TEST_F(ExitTest, EndsWithStatusZeroAfterImportingAClearTextToken) {
    // The service stores its master key under its real service name: only in the private
    // keyring that scripts/test.sh starts, never in the keyring of whoever runs the test.
    if (!std::getenv("QUILLET_KEYRING_HOME"))
        GTEST_SKIP() << "needs the private Secret Service of scripts/test.sh";

    const std::string device = "0b6f3c1e-2d4a-4f5b-8c7d-9e0f1a2b3c4d";
    const std::string clear = "clear-text-token_42";
    const auto db_path = (config() / "broval_edit.db").string();
    fs::create_directories(config());
    quillet::db::reset_for_tests(db_path);
    quillet::db::create();
    ASSERT_TRUE(quillet::db::add_cfs_user("alice", "https://acme.broval.test", device));
    quillet::db::update_user_with_device_id(clear, device);
    quillet::db::reset_for_tests();

    auto svc = start();
    ASSERT_TRUE(port_open(kPort)) << diagnostics(*svc);
    svc->signal(SIGTERM);
    const auto status = svc->wait(kChildPatience);
    ASSERT_TRUE(status.has_value()) << diagnostics(*svc);
    EXPECT_EQ(*status, 0) << diagnostics(*svc);

    // The import really ran: the row now holds the encrypted form.
    quillet::db::reset_for_tests(db_path);
    const auto [user, url, token] = quillet::db::get_user_with_device_id(device);
    quillet::db::reset_for_tests();
    ASSERT_TRUE(token.has_value());
    EXPECT_NE(*token, clear);
    EXPECT_NE(token->find('.'), std::string::npos) << *token;
    EXPECT_NE(read_file(config() / "logs/error.log").find("Updated 'alice' access token"),
              std::string::npos)
        << diagnostics(*svc);
}

// Folders made readable by others (an older version, or a wide umask) are owner-only after a
// start; the program's own new folders are owner-only too.
TEST_F(ExitTest, StartUpMakesThePrivateFoldersOwnerOnly) {
    for (const char* sub : {"", "logs", "temp"}) {
        fs::create_directories(config() / sub);
        fs::permissions(config() / sub, fs::perms(0755));
    }
    fs::permissions(config() / "temp", fs::perms(0777));
    auto svc = start();
    ASSERT_TRUE(port_open(kPort)) << diagnostics(*svc);
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait(kChildPatience), 0) << diagnostics(*svc);
    for (const char* sub : {"", "logs", "temp"})
        EXPECT_EQ(mode_of(config() / sub), 0700u) << "BrovalQuillet/" << sub;
}

// The program's entry must exist once in the library: with two, which one a program gets
// depends on the order of the archive's members.
TEST(ProgramEntry, IsDefinedOnceInTheLibrary) {
    const std::string archive = std::string(QUILLET_BINARY_DIR) + "/libquillet_core.a";
    ASSERT_TRUE(fs::exists(archive)) << archive;
    const std::string cmd = "nm -C --defined-only '" + archive + "' 2>/dev/null";
    struct Closer {
        void operator()(FILE* f) const { ::pclose(f); }
    };
    const std::unique_ptr<FILE, Closer> pipe(::popen(cmd.c_str(), "r"));
    ASSERT_TRUE(pipe);
    std::string listing;
    char buf[4096];
    while (const size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) listing.append(buf, n);
    ASSERT_FALSE(listing.empty()) << "nm printed nothing";
    int definitions = 0;
    for (size_t at = 0;
         (at = listing.find(" T quillet::main(int, char**)\n", at)) != std::string::npos; ++at)
        ++definitions;
    EXPECT_EQ(definitions, 1);
}
