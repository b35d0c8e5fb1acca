// The edited-file store: the reload from the database, the add and remove queues and their merge,
// and the token index the status endpoint reads. Real SQLite in a temporary HOME.
#include "edit/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/edit_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::FileStatus;
using quillet::PageRefresh;
using quillet::QuilletFile;
using quillet::QuilletFileStore;
using quillet::testing::write_file;

// Rows go into the database through `records` and files come back through the store, so each test
// can compare both sides. `uid` is the one user these tests register, so an id such as `uid + 7`
// stands for a user that does not exist.
class StoreTest : public quillet::testing::EditFixture {
  protected:
    void SetUp() override {
        EditFixture::SetUp();
        uid = *db::add_cfs_user("alice", "https://files.acme.example", "dev-alice");
    }

    // A downloaded copy in a folder of its own.
    std::string copy(const std::string& folder, const std::string& name = "a.txt") {
        // The folder keeps copies with the same name apart: "A1" and "B1" give A1/a.txt and
        // B1/a.txt under the temp folder. The folder is also written into the content, so the
        // copies differ in their bytes too.
        const fs::path p = fs::path(quillet::get_temp_folder()) / folder / name;
        fs::create_directories(p.parent_path());
        write_file(p, "content of " + folder);
        return p.string();
    }
    // Records a downloaded copy in the store, as the start of an edit does.
    quillet::FileToken add(QuilletFileStore& store, const std::string& local,
                           const std::string& fs_path, std::int64_t user) {
        return store.add_file(downloaded(local, fs_path, user));
    }
    // Reduces the files to their local paths in list order, so one comparison checks both which
    // files are monitored and in what order.
    static std::vector<std::string> paths(const std::vector<std::shared_ptr<QuilletFile>>& fs) {
        std::vector<std::string> out;
        for (const auto& f : fs) out.push_back(f->local_path());
        return out;
    }
};

TEST_F(StoreTest, ReloadMonitorsEveryRowWithAUserAndDropsTheOthers) {
    const std::string a = copy("A1"), b = copy("B1"), orphan = copy("C1");
    records.insert(downloaded(a, "/docs/a.txt", uid, FileStatus::locked));
    // The orphan row is inserted between the two good ones, so a reload that stopped at the first
    // row it cannot build would miss `b`.
    records.insert(downloaded(orphan, "/docs/c.txt", uid + 40, FileStatus::downloaded));
    records.insert(downloaded(b, "/docs/b.txt", uid, FileStatus::unlocked));

    // All three rows are in the database before the store is made and none went through add_file,
    // so whatever the store lists below can only stem from the reload.
    QuilletFileStore& store = make_store();
    const auto& files = store.get_quillet_files();
    EXPECT_EQ(paths(files), (std::vector<std::string>{a, b}));
    for (const auto& f : files) EXPECT_TRUE(f->server());
    // The status comes from the row and is not reset to `downloaded` by the reload.
    EXPECT_EQ(files[0]->status(), FileStatus::locked);

    // The row of the missing user is gone; its copy stays on disk.
    EXPECT_FALSE(records.find(orphan, uid + 40));
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_EQ(records.all().size(), 2u);
    EXPECT_EQ(lines_with("Failed to create broval_obj: "), 1);
    EXPECT_EQ(lines_with("Cleaned db entry for '/docs/c.txt' " + std::to_string(uid + 40)), 1);
    EXPECT_EQ(lines_with("Cannot load QuilletFile: ('" + orphan + "', '/docs/c.txt'"), 1);
    EXPECT_EQ(lines_with("Adding to monitor loop: <QuilletFile: '" + a + "' '/docs/a.txt' locked>"),
              1);

    // The reloaded files answer status polls at once.
    const auto token = records.find(b, uid)->token;
    // The token was read from the row in the database, so this poll succeeds only if row and index
    // agree after the reload.
    const auto st = store.get_and_clear_webui_refresh_status(token);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, FileStatus::unlocked);
}

TEST_F(StoreTest, AnAddedFileIsRecordedAtOnceAndMonitoredFromTheNextMerge) {
    QuilletFileStore& store = make_store();
    // Empties the queues before the add, so the file seen at the end of the test must have arrived
    // through a later merge.
    EXPECT_TRUE(store.get_quillet_files().empty());
    const std::string a = copy("A2");
    const auto token = add(store, a, "/docs/a.txt", uid);

    const auto row = records.find(a, uid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, FileStatus::downloaded);
    EXPECT_EQ(row->token, token);
    // The copy is not touched after the add, so the time and checksum worked out afresh here must
    // equal the recorded ones.
    EXPECT_EQ(row->mtime, quillet::get_lastmtime(a));
    EXPECT_EQ(row->checksum, quillet::get_checksum(a));
    EXPECT_EQ(lines_with("Register Add '" + a + "' in QuilletFileStore"), 1);

    // Indexed before the merge, so the page can poll right after the edit answer.
    const auto st = store.get_and_clear_webui_refresh_status(token);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->token, token);
    EXPECT_EQ(st->status, FileStatus::downloaded);
    EXPECT_FALSE(st->modified);

    EXPECT_EQ(paths(store.get_quillet_files()), std::vector<std::string>{a});
    // A token that was never handed out gives an empty result, not the status of some other file.
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(token + 1));
}

TEST_F(StoreTest, AFileThatCannotBeBuiltStillGetsItsToken) {
    QuilletFileStore& store = make_store();
    const std::string a = copy("A3");
    const auto token = add(store, a, "/docs/a.txt", uid + 7);  // no such user
    EXPECT_NE(token, 0);
    // The caller still has a nonzero token, but neither the monitored list nor the index holds a
    // file for it, so a poll with it comes back empty.
    EXPECT_TRUE(store.get_quillet_files().empty());
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(token));
}

TEST_F(StoreTest, QueuesMergeRemovalsFirstAndKeepOneFilePerPath) {
    QuilletFileStore& store = make_store();
    const std::string a = copy("A4"), b = copy("B4");
    add(store, a, "/docs/a.txt", uid);
    store.get_quillet_files();
    // Holding the shared pointer keeps this object alive, so the later comparison with it cannot
    // be fooled by a new object at a reused address.
    const auto first = store.get_quillet_files()[0];

    // Adding a path that is monitored leaves the monitored object in place.
    add(store, b, "/docs/b.txt", uid);
    // Taking the row out directly, and not through delete_file, registers no removal with the
    // store: the path is still monitored when it is added again.
    records.remove(a, uid);
    const auto dup_token = add(store, a, "/docs/a-again.txt", uid);
    auto merged = store.get_quillet_files();
    EXPECT_EQ(paths(merged), (std::vector<std::string>{a, b}));
    // Shared pointers compare by address, so this asks for the very same object, not merely one
    // with the same path.
    EXPECT_EQ(merged[0], first);
    EXPECT_EQ(lines_with("File <QuilletFile: '" + a +
                         "' '/docs/a-again.txt' downloaded> already "
                         "in monitor loop"),
              1);
    // The index follows the monitored set: the token of the skipped object is gone.
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(dup_token));
    EXPECT_TRUE(store.get_and_clear_webui_refresh_status(first->token()));

    // Delete then add of the same path before the next merge: the new file is monitored, once.
    store.delete_file(a, uid);
    // The merge starts from [a, b], takes out `a`, then appends the new file, which gives [b, a].
    // With additions first, the new `a` would be skipped as already monitored and the old one then
    // removed, leaving only [b].
    const auto new_token = add(store, a, "/docs/a-new.txt", uid);
    merged = store.get_quillet_files();
    ASSERT_EQ(paths(merged), (std::vector<std::string>{b, a}));
    EXPECT_EQ(merged[1]->fs_path(), "/docs/a-new.txt");
    EXPECT_EQ(merged[1]->token(), new_token);
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(first->token()));
    EXPECT_EQ(lines_with("Removing from monitor loop: {'" + a + "'}"), 1);

    // A removal takes effect at the next merge; its rows go at once.
    store.delete_file(b, uid);
    EXPECT_FALSE(records.find(b, uid));
    EXPECT_EQ(lines_with("Registering Rm '" + b + "' in QuilletFileStore"), 1);
    // This call performs the merge: [b, a] loses `b` and only the new `a` is left.
    EXPECT_EQ(store.get_quillet_files().size(), 1u);
}

TEST_F(StoreTest, TheNewestRegistrationOfAPathWinsBeforeAMerge) {
    QuilletFileStore& store = make_store();
    const std::string a = copy("A5");
    // The path was never added, so this removal has nothing to take out; it must not swallow the
    // add that follows.
    store.delete_file(a, uid);
    add(store, a, "/docs/first.txt", uid);
    // This removal has to cancel the add still waiting in the queue. Otherwise both adds would
    // reach the merge, and the rule of one file per path would keep the first and skip the second.
    store.delete_file(a, uid);
    const auto token = add(store, a, "/docs/second.txt", uid);
    const auto& merged = store.get_quillet_files();
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0]->fs_path(), "/docs/second.txt");
    EXPECT_EQ(merged[0]->token(), token);
    EXPECT_EQ(records.find(a, uid)->fs_path, "/docs/second.txt");
}

TEST_F(StoreTest, StatusPollsReportTheRefreshFlagOnceWhileTheMonitorWorks) {
    QuilletFileStore& store = make_store();
    const std::string a = copy("A6");
    const auto token = add(store, a, "/docs/a.txt", uid);
    // The merge hands out the monitored object itself, so changes made through `file` are what the
    // pollers see under `token`.
    const auto file = store.get_quillet_files()[0];

    // The monitor thread sets the flag and the status while request threads poll.
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i)
        pollers.emplace_back([&] {
            while (!stop) {
                // Three threads compete for the same flag, so reading and clearing it must be one
                // step; otherwise two of them could count the same refresh.
                auto st = store.get_and_clear_webui_refresh_status(token);
                if (st && st->modified) ++seen;
            }
        });
    for (int i = 0; i < 200; ++i) {
        file->set_status(i % 2 ? FileStatus::locked : FileStatus::locked_uploaded);
        file->set_page_refresh(PageRefresh::required);
        // The flag holds a state, not a count: setting it twice with no poll in between would be
        // seen once. Each round therefore waits until its own flag is counted, round 0 for 1 and
        // round 199 for 200.
        quillet::testing::eventually([&] { return seen.load() == i + 1; });
    }
    stop = true;
    // The pollers use locals of this test by reference, so they must end before it returns; after
    // the joins the counter can no longer change.
    for (auto& t : pollers) t.join();
    EXPECT_EQ(seen.load(), 200);  // each flag was read exactly once
}

}  // namespace

namespace {

TEST(StateInWords, AProblemSpeaksBeforeTheStatus) {
    using quillet::FileProblem;
    using quillet::FileStatus;
    using quillet::ProblemCode;
    struct Case {
        FileStatus status;
        // When empty, the status alone chooses the words.
        std::optional<FileProblem> problem;
        std::string words;
    };
    // `locked` appears both with and without a problem: alone it reads "Locked for you", with a
    // failed upload and status 503 it reads "Saving failed (HTTP 503): trying again". A lock
    // without a known owner falls back to "another user".
    const Case cases[] = {
        {FileStatus::downloaded, std::nullopt, "Opening in your application"},
        {FileStatus::locked, std::nullopt, "Locked for you"},
        {FileStatus::locked_uploaded, std::nullopt, "Saved to the server"},
        {FileStatus::unlocked, std::nullopt, "Closed without changes"},
        {FileStatus::pending_delete, std::nullopt, "Done"},
        {FileStatus::locked, FileProblem{.code = ProblemCode::locked_by_other, .owner = "bob"},
         "Locked by bob: your changes are kept on this computer"},
        {FileStatus::locked, FileProblem{.code = ProblemCode::locked_by_other},
         "Locked by another user: your changes are kept on this computer"},
        {FileStatus::locked_uploaded, FileProblem{.code = ProblemCode::token_invalid},
         "Sign in again to save"},
        {FileStatus::locked, FileProblem{.code = ProblemCode::upload_failed, .http_status = 503},
         "Saving failed (HTTP 503): trying again"},
        {FileStatus::locked, FileProblem{.code = ProblemCode::offline},
         "Waiting for the network: your changes are kept on this computer"},
        {FileStatus::pending_delete,
         FileProblem{.code = ProblemCode::rescued, .path = "/home/u/Desktop/x.txt"},
         "Moved to /home/u/Desktop/x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(quillet::state_in_words(c.status, c.problem), c.words);
    }
}

}  // namespace
