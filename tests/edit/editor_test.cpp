// The whole life of an edit made with a real editor that reads the file and closes it: vim in a
// pseudo-terminal, the real open-file detection, the monitor loop over the real store, the fake
// file server over real TLS. Time rules move with the fake clock; vim runs in real time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "edit/monitor.hpp"
#include "edit/store.hpp"
#include "engine/bus.hpp"
#include "support/edit_fixture.hpp"
#include "support/vim_session.hpp"
#include "util/editor_locks.hpp"
#include "util/platform.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::FileStatus;
using quillet::testing::read_file;
using quillet::testing::VimSession;
using quillet::testing::write_file;

class EditWithVim : public quillet::testing::EditFixture {
  protected:
    void SetUp() override {
        EditFixture::SetUp();
        quillet::Platform::instance().set_timeout(-1);  // list the open files at every question
    }
    void TearDown() override {
        quillet::Platform::instance().set_timeout(quillet::Platform::DEFAULT_TIMEOUT);
        EditFixture::TearDown();
    }
};

TEST_F(EditWithVim, LockedWhileVimRunsUploadedOnWriteUnlockedOnQuitRemovedOnceThePageRead) {
    if (quillet::testing::command_output("command -v vim").find("vim") == std::string::npos)
        GTEST_SKIP() << "vim is not installed";
    clock->advance(300'000'000);  // far from the copy's own time
    const fs::path local = fs::path(quillet::get_temp_folder()) / "V1" / "notes.txt";
    write_file(local, "first line\n");
    write_file(local.parent_path() / "README.txt", "This folder holds a file you are editing.");
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, local.c_str(), old, 0);
    server->put_file("/docs/notes.txt", "first line\n");
    {
        quillet::QuilletFileStore& store = make_store();
        const auto token = store.add_file(downloaded(local, "/docs/notes.txt", uid));
        quillet::EngineBus bus;
        quillet::Monitor monitor(bus, store);
        auto status = [&] {
            for (const auto& f : store.get_quillet_files())
                if (f->local_path() == local.string()) return std::string(to_text(f->status()));
            return std::string("(gone)");
        };
        auto tick = [&](double seconds = 1) {
            clock->advance(seconds);
            monitor.tick_active();
        };

        VimSession vim(local.string());
        ASSERT_TRUE(vim.started());
        ASSERT_TRUE(vim.pump_until([&] { return quillet::editor_holds(local.string()); }));
        tick();
        EXPECT_EQ(status(), "locked");
        ASSERT_TRUE(server->lock_of("/docs/notes.txt").has_value());

        vim.type("Gosecond line\x1b:w\r");
        ASSERT_TRUE(
            vim.pump_until([&] { return read_file(local) == "first line\nsecond line\n"; }));
        tick();
        EXPECT_EQ(server->file_content("/docs/notes.txt"), "first line\nsecond line\n");
        EXPECT_EQ(status(), "locked+uploaded");

        vim.type(":q\r");
        ASSERT_TRUE(vim.reap());
        tick();
        EXPECT_EQ(status(), "unlocked+uploaded");
        EXPECT_FALSE(server->lock_of("/docs/notes.txt").has_value());

        // Ten quiet seconds later the copy waits for the page to see the last change.
        for (int i = 0; i < 15; ++i) tick();
        EXPECT_EQ(status(), "pending_delete");
        EXPECT_TRUE(fs::exists(local.parent_path()));
        auto seen = store.get_and_clear_webui_refresh_status(token);
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(seen->modified);
        tick();
        EXPECT_FALSE(fs::exists(local.parent_path()));
        tick();
        EXPECT_EQ(status(), "(gone)");
        EXPECT_TRUE(records.all().empty());
    }
}

}  // namespace
