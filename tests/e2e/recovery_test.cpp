// The service killed in the middle of an upload loses nothing: started again, it finds the edited
// file in its database and uploads what the user saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "edit/repository.hpp"
#include "util/files.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDevice = "c4a1e2f3-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr const char* kToken = "tok-recovery-31f7";
constexpr const char* kUpload = "/api/v1/fs-content/docs/plan.txt";

TEST(Recovery, AServiceKilledDuringAnUploadUploadsTheSavedContentWhenStartedAgain) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the Secret Service session of scripts/test.sh";
    FakeFileServer server({.cert_file = test_pki("server-chain.pem"),
                           .key_file = test_pki("server-key.pem")});
    server.add_token(kToken, "bob");
    server.put_file("/docs/plan.txt", "as downloaded\n");
    server.start();

    // What an edit request leaves: the user, the token, the copy in its folder and its record.
    TempDir home, out;
    const fs::path folder = home / "BrovalQuillet";
    fs::create_directories(folder);
    write_file(folder / "config.txt", "[global]\nssl = false\n");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.str().c_str(), 1);
    quillet::db::reset_for_tests((folder / "broval_edit.db").string());
    quillet::db::create();
    const auto uid = *quillet::db::add_cfs_user("bob", server.base_url(), kDevice);
    quillet::keystore::set_access_token(kDevice, kToken);
    const fs::path copy = folder / "temp" / "R7Q2" / "plan.txt";
    write_file(copy, "as downloaded\n");
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, copy.c_str(), old, 0);
    quillet::EditRecord record;
    record.local_path = copy.string();
    record.fs_path = "/docs/plan.txt";
    record.mtime = quillet::get_lastmtime(copy.string());
    record.checksum = quillet::get_checksum(copy.string());
    record.status = quillet::FileStatus::downloaded;
    record.local_user_id = uid;
    quillet::EditRepository(quillet::db::process_database()).insert(record);
    quillet::db::reset_for_tests();
    ::setenv("HOME", old_home.c_str(), 1);

    // The user saves; the first upload never gets its answer, and the service is killed then.
    write_file(copy, "saved by the user\n");
    server.script({.path = kUpload, .method = "POST", .action = ScriptAction::stall, .times = 1});
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.str()}, {"SSL_CERT_FILE", test_pki("ca.pem")}};
    {
        ChildProcess svc({quillet_binary()}, env, out.str());
        ASSERT_TRUE(eventually([&] { return !server.requests_to(kUpload, "POST").empty(); },
                               kChildPatience))
            << read_file(folder / "logs/error.log");
        svc.signal(SIGKILL);
        ASSERT_TRUE(svc.wait(kChildPatience));
    }
    EXPECT_EQ(server.file_content("/docs/plan.txt"), "as downloaded\n");

    ChildProcess svc({quillet_binary()}, env, out.str());
    EXPECT_TRUE(eventually(
        [&] { return server.file_content("/docs/plan.txt") == "saved by the user\n"; },
        kChildPatience))
        << read_file(folder / "logs/error.log");
    EXPECT_EQ(read_file(copy), "saved by the user\n");
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(kChildPatience), 0);
}

}  // namespace
