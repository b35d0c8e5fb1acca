// The start of an edit against the fake file server: one live copy per file and user, so that a
// repeated or concurrent request for the same file opens the copy already being edited instead of
// downloading a second one that would overwrite its saved changes on upload.
#include "edit/start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/edit_fixture.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillet::EditRecord;
using quillet::EditRequest;
using quillet::EditResult;
using quillet::EditStarter;
using quillet::FileStatus;
using quillet::testing::eventually;
using quillet::testing::read_file;
using quillet::testing::write_file;

constexpr const char* kPlan = "/docs/plan.txt";

class EditStart : public quillet::testing::EditFixture {
  protected:
    void SetUp() override {
        EditFixture::SetUp();
        server->put_file(kPlan, "the plan\n");
        server->put_file("/docs/other.txt", "another file\n");
        starter = std::make_unique<EditStarter>(make_store(), [this](const std::string& path) {
            std::lock_guard g(opened_m);
            opened.push_back(path);
        });
    }
    void TearDown() override {
        starter.reset();
        EditFixture::TearDown();
    }

    EditRequest request(const std::string& fs_path = kPlan) const {
        return {.cfs_url = cfs_url, .fs_path = fs_path, .user = kUser, .cookies = "{}"};
    }
    // Downloads of a server file the fake server received.
    std::size_t downloads(const std::string& fs_path = kPlan) const {
        return server->requests_to("/api/v1/fs-content" + fs_path, "GET").size();
    }
    std::vector<std::string> opened_paths() {
        std::lock_guard g(opened_m);
        return opened;
    }
    // The user's records of a server file still in use, the newest first.
    std::vector<EditRecord> live(const std::string& fs_path = kPlan) {
        return records.live_records(cfs_url, fs_path, uid);
    }
    void set_status(const EditRecord& row, FileStatus status) {
        EditRecord changed = row;
        changed.status = status;
        records.save(changed);
    }

    std::mutex opened_m;
    std::vector<std::string> opened;  // every path the opener was given, in order
    std::unique_ptr<EditStarter> starter;
};

TEST_F(EditStart, ARepeatedRequestReopensTheCopyUntilPendingDeleteThenANewEditStarts) {
    const EditResult first = starter->start(request());
    ASSERT_EQ(first.kind, EditResult::Kind::started);
    ASSERT_EQ(live().size(), 1u);
    const std::string copy = live()[0].local_path;
    EXPECT_EQ(live()[0].token, first.token);
    // The user saves a line in the copy: a second request must neither download over it nor
    // make a second copy whose upload would replace it.
    write_file(copy, "the plan\nsaved line\n");

    const FileStatus live_statuses[] = {
        FileStatus::downloaded, FileStatus::locked,   FileStatus::locked_uploaded,
        FileStatus::uploaded,   FileStatus::unlocked, FileStatus::unlocked_uploaded,
        FileStatus::none,
    };
    std::vector<std::string> expected_opened{copy};
    for (const FileStatus status : live_statuses) {
        SCOPED_TRACE(to_text(status));
        set_status(live()[0], status);
        const EditResult again = starter->start(request());
        EXPECT_EQ(again.kind, EditResult::Kind::started);
        EXPECT_EQ(again.token, first.token);
        expected_opened.push_back(copy);
        EXPECT_EQ(opened_paths(), expected_opened);
        EXPECT_EQ(downloads(), 1u);
        EXPECT_EQ(read_file(copy), "the plan\nsaved line\n");
        EXPECT_EQ(records.all().size(), 1u);
    }
    EXPECT_EQ(
        lines_with("File is already being edited: '/docs/plan.txt', opening '" + copy + "' again"),
        7);
    // Reopening asks nothing of the server and tells nothing with a pop-up.
    EXPECT_EQ(popups(), std::vector<std::string>{"Downloading from Broval"});

    // A copy on its way out is not reopened: the request starts a new edit in a folder of its
    // own.
    set_status(live()[0], FileStatus::pending_delete);
    const EditResult fresh = starter->start(request());
    ASSERT_EQ(fresh.kind, EditResult::Kind::started);
    EXPECT_NE(fresh.token, first.token);
    EXPECT_EQ(downloads(), 2u);
    ASSERT_EQ(live().size(), 1u);
    const std::string new_copy = live()[0].local_path;
    EXPECT_NE(fs::path(new_copy).parent_path(), fs::path(copy).parent_path());
    EXPECT_EQ(read_file(new_copy), "the plan\n");
    EXPECT_EQ(opened_paths().back(), new_copy);
    EXPECT_EQ(records.all().size(), 2u);

    // The new edit is the one a further request opens again.
    EXPECT_EQ(starter->start(request()).token, fresh.token);
    EXPECT_EQ(opened_paths().back(), new_copy);
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(EditStart, ARequestDuringTheDownloadWaitsForItAndTakesTheSameCopy) {
    const std::string content = std::string("/api/v1/fs-content") + kPlan;
    // The first download is held until the test lets it go.
    server->script({.path = content,
                    .method = "GET",
                    .action = quillet::testing::ScriptAction::pass,
                    .delay = 3600,
                    .times = 1});
    std::future<EditResult> first, second, other;
    // Whatever the outcome, the held answer goes before the futures wait for their threads.
    struct Release {
        quillet::testing::FakeFileServer& server;
        ~Release() { server.release_waits(); }
    } release{*server};

    first = std::async(std::launch::async, [&] { return starter->start(request()); });
    ASSERT_TRUE(eventually([&] { return downloads() == 1; }));
    second = std::async(std::launch::async, [&] { return starter->start(request()); });
    ASSERT_TRUE(eventually([&] {
        return lines_with("Waiting for the edit of '/docs/plan.txt' by 'alice' in progress") == 1;
    }));

    // Another file of the same user does not wait for the held one.
    other =
        std::async(std::launch::async, [&] { return starter->start(request("/docs/other.txt")); });
    ASSERT_TRUE(eventually([&] { return other.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(other.get().kind, EditResult::Kind::started);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

    server->release_waits();
    const EditResult a = first.get();
    const EditResult b = second.get();
    ASSERT_EQ(a.kind, EditResult::Kind::started);
    ASSERT_EQ(b.kind, EditResult::Kind::started);
    EXPECT_EQ(b.token, a.token);
    EXPECT_EQ(downloads(), 1u);
    ASSERT_EQ(live().size(), 1u);
    const std::string copy = live()[0].local_path;
    const std::string other_copy = live("/docs/other.txt").at(0).local_path;
    EXPECT_EQ(opened_paths(), (std::vector<std::string>{other_copy, copy, copy}));
    // One folder per file: the waiting request made none.
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(quillet::get_temp_folder())) {
        (void)entry;
        ++folders;
    }
    EXPECT_EQ(folders, 2u);
}

TEST_F(EditStart, ACopyTheUserDeletedIsDownloadedAfresh) {
    const EditResult first = starter->start(request());
    ASSERT_EQ(first.kind, EditResult::Kind::started);
    const std::string gone = live().at(0).local_path;
    fs::remove(gone);

    const EditResult fresh = starter->start(request());
    ASSERT_EQ(fresh.kind, EditResult::Kind::started);
    EXPECT_NE(fresh.token, first.token);
    EXPECT_EQ(downloads(), 2u);
    // The old record stays for the monitor, which clears it once the copy stayed missing.
    const auto rows = live();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].token, fresh.token);
    EXPECT_EQ(rows[1].local_path, gone);
    EXPECT_EQ(read_file(rows[0].local_path), "the plan\n");
    EXPECT_EQ(opened_paths(), (std::vector<std::string>{gone, rows[0].local_path}));
    EXPECT_EQ(lines_with("Local copy '" + gone + "' of '/docs/plan.txt' is gone"), 1);

    // The new copy is the one a further request opens again.
    EXPECT_EQ(starter->start(request()).token, fresh.token);
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(EditStart, OnlyALockOfAnotherUserOfThisMachineMakesTheFileBusy) {
    const std::int64_t bob = *quillet::db::add_cfs_user("bob", cfs_url, "dev-bob");
    const std::int64_t bob_elsewhere =
        *quillet::db::add_cfs_user("bob", "https://elsewhere.example", "dev-bob-2");
    struct Case {
        const char* name;
        std::int64_t owner;
        FileStatus status;
        bool busy;
    };
    const Case cases[] = {
        {"locked by bob", bob, FileStatus::locked, true},
        {"locked and uploaded by bob", bob, FileStatus::locked_uploaded, true},
        {"only downloaded by bob", bob, FileStatus::downloaded, false},
        {"unlocked by bob", bob, FileStatus::unlocked_uploaded, false},
        {"locked by bob on another server", bob_elsewhere, FileStatus::locked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditRecord theirs;
        theirs.local_path = "/elsewhere/plan.txt";
        theirs.fs_path = kPlan;
        theirs.status = c.status;
        theirs.local_user_id = c.owner;
        records.insert(theirs);
        const std::size_t downloads_before = downloads();
        const std::size_t opened_before = opened_paths().size();

        const EditResult result = starter->start(request());
        if (c.busy) {
            EXPECT_EQ(result.kind, EditResult::Kind::busy);
            EXPECT_EQ(downloads(), downloads_before);
            EXPECT_EQ(opened_paths().size(), opened_before);
            EXPECT_TRUE(live().empty());
        } else {
            // Alice gets a copy of her own.
            EXPECT_EQ(result.kind, EditResult::Kind::started);
            EXPECT_EQ(downloads(), downloads_before + 1);
            ASSERT_EQ(live().size(), 1u);
            EXPECT_EQ(live()[0].token, result.token);
            EXPECT_EQ(opened_paths().size(), opened_before + 1);
            starter->start(request());  // her own live copy is reopened...
            EXPECT_EQ(downloads(), downloads_before + 1);
            records.remove(live()[0].local_path, uid);  // ...until it is gone for the next case
        }
        records.remove(theirs.local_path, c.owner);
    }
    EXPECT_EQ(lines_with("File is in use on local machine: '/docs/plan.txt'"), 2);

    // Her own lock does not make her busy: her copy is opened again.
    const EditResult mine = starter->start(request());
    ASSERT_EQ(mine.kind, EditResult::Kind::started);
    set_status(live().at(0), FileStatus::locked);
    EXPECT_EQ(starter->start(request()).token, mine.token);
    EXPECT_EQ(opened_paths().back(), live().at(0).local_path);
}

}  // namespace
