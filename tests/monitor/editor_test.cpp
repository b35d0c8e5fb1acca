// The whole life of an edit made with a real editor that reads the file and closes it: vim in a
// pseudo-terminal, the real open-file detection, the monitor loop over the real store, the fake
// file server over real TLS. Time rules move with the fake clock; vim runs in real time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "db/db.hpp"
#include "engine/bus.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "monitor/monitor.hpp"
#include "monitor/quillet_file.hpp"
#include "monitor/store.hpp"
#include "notify/notify.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "support/vim_session.hpp"
#include "task/log_capture.hpp"
#include "util/config.hpp"
#include "util/editor_locks.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::testing::FakeFileServer;
using quillet::testing::read_file;
using quillet::testing::test_pki;
using quillet::testing::VimSession;
using quillet::testing::write_file;

// The device id ties three things together: the user row in the database carries kDevice, the
// credential store keeps kToken under kDevice, and the fake server accepts kToken as kUser. If one
// of them differs, the monitor's requests carry no token the server knows.
constexpr const char* kUser = "alice";
constexpr const char* kDevice = "8e1f4a2b-7c3d-4b9e-a1f0-2d5c6e7f8a90";
constexpr const char* kToken = "tok-alice-vim";

// Each stage is made to happen in vim first, then a single tick lets the monitor react, so every
// expected status belongs to exactly one sweep.
TEST(EditWithVim, LockedWhileVimRunsUploadedOnWriteUnlockedOnQuitRemovedOnceThePageRead) {
    if (quillet::testing::command_output("command -v vim").find("vim") == std::string::npos)
        GTEST_SKIP() << "vim is not installed";
    quillet::testing::ScopedHome home;
    quillet::testing::LogCapture logs;
    quillet::testing::TempDir db_dir;
    ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
    quillet::set_local_config_for_tests(quillet::LocalConfig{});
    // The fake clock moves only through advance(), so the waits for vim below use up none of the
    // monitor's time limits.
    auto clock = std::make_shared<quillet::testing::FakeClock>(2'000'000'000.0);
    quillet::set_clock(clock);
    quillet::keystore::set_credential_store_for_tests(
        std::make_shared<quillet::testing::MemoryCredentialStore>());
    quillet::api::clear_cfs_cache_for_tests();
    db::reset_for_tests((db_dir / "broval_edit.db").string());
    db::create();
    quillet::notify::notify_queue().clear();
    auto& platform = quillet::Platform::instance();
    platform.set_timeout(-1);  // list the open files at every question
    FakeFileServer server({.cert_file = test_pki("server-chain.pem"),
                           .key_file = test_pki("server-key.pem")});
    server.add_token(kToken, kUser);
    server.start();
    const auto uid = *db::add_cfs_user(kUser, server.base_url(), kDevice);
    quillet::keystore::set_access_token(kDevice, kToken);

    // The copy has a folder of its own, because the cleanup checked at the end removes the whole
    // folder, README included.
    const fs::path local = fs::path(quillet::get_temp_folder()) / "V1" / "notes.txt";
    write_file(local, "first line\n");
    write_file(local.parent_path() / "README.txt", "This folder holds a file you are editing.");
    // An old modification time makes sure that vim's write, stamped with the real time, gives the
    // copy another whole-second time than the one it was registered with.
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, local.c_str(), old, 0);
    server.put_file("/docs/notes.txt", "first line\n");
    {
        // The inner scope ends the monitor, the bus and the store before the server is stopped and
        // the database is reset below.
        quillet::QuilletFileStore store;
        const auto token = store.add_file(local.string(), "/docs/notes.txt", uid);
        quillet::EngineBus bus;
        quillet::Monitor monitor(bus, store);
        // Looks the record up afresh each time, so a record dropped by the store shows as "(gone)"
        // instead of a stale status.
        auto status = [&] {
            for (const auto& f : store.get_quillet_files())
                if (f->local_path == local.string()) return f->status;
            return std::string("(gone)");
        };
        // Time moves before the sweep, so each call stands for the next second of the loop.
        auto tick = [&](double seconds = 1) {
            clock->advance(seconds);
            monitor.tick_active();
        };

        VimSession vim(local.string());
        ASSERT_TRUE(vim.started());
        // The sweep must not run before vim has its hold on the file, or the monitor would see a
        // copy nobody edits and take no lock.
        ASSERT_TRUE(vim.pump_until([&] { return quillet::editor_holds(local.string()); }));
        tick();
        EXPECT_EQ(status(), "locked");
        ASSERT_TRUE(server.lock_of("/docs/notes.txt").has_value());

        // G goes to the last line, o opens a new line below it, Escape (\x1b) ends the insertion
        // and :w writes the file while vim keeps running.
        vim.type("Gosecond line\x1b:w\r");
        // Comparing the whole content keeps a half-written file from passing as saved.
        ASSERT_TRUE(vim.pump_until([&] { return read_file(local) == "first line\nsecond line\n"; }));
        tick();
        EXPECT_EQ(server.file_content("/docs/notes.txt"), "first line\nsecond line\n");
        EXPECT_EQ(status(), "locked+uploaded");

        vim.type(":q\r");
        ASSERT_TRUE(vim.reap());
        tick();
        EXPECT_EQ(status(), "unlocked+uploaded");
        EXPECT_FALSE(server.lock_of("/docs/notes.txt").has_value());

        // Ten quiet seconds later the copy waits for the page to see the last change.
        for (int i = 0; i < 15; ++i) tick();
        // Fifteen seconds are well past the ten quiet ones, yet the folder is still there, because
        // the refresh flag has not been read.
        EXPECT_EQ(status(), "pending_delete");
        EXPECT_TRUE(fs::exists(local.parent_path()));
        // Reading the status also clears the flag, and this is what allows the next tick to delete
        // the folder.
        auto seen = store.get_and_clear_webui_refresh_status(token);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ((*seen)["modified"], true);
        // Removal takes two sweeps: this one deletes the folder, and after the next the record is
        // gone from the store and the database.
        tick();
        EXPECT_FALSE(fs::exists(local.parent_path()));
        tick();
        EXPECT_EQ(status(), "(gone)");
        EXPECT_TRUE(db::get_all_files().empty());
    }
    server.stop();
    quillet::api::clear_cfs_cache_for_tests();
    quillet::keystore::set_credential_store_for_tests(nullptr);
    db::reset_for_tests();
    // The platform object is shared by the whole process, so the listing timeout is put back for
    // the tests that follow.
    platform.set_timeout(quillet::Platform::DEFAULT_TIMEOUT);
    quillet::notify::notify_queue().clear();
    quillet::set_clock(nullptr);
    quillet::set_local_config_for_tests(std::nullopt);
}

}  // namespace
