// The edited-file record on its own: the observed state of a local copy, the predicates every
// processing decision rests on, the page's refresh flag, the lock-refresh cache and the server
// handle. Real files in a temporary HOME, a real SQLite database, the fake clock.
#include "edit/quillet_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/edit_fixture.hpp"
#include "support/fake_clock.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::EditRecord;
using quillet::FileStatus;
using quillet::LocalFileStatus;
using quillet::PageRefresh;
using quillet::QuilletFile;
using quillet::testing::set_mtime;
using quillet::testing::write_file;

// The wall time the fixture's fake clock starts at. Expected times are written as kStart plus the
// seconds advanced so far, so the two must agree. In UTC it is 2023-11-14 22:13:20, the text
// TextFormsNameTheFileAndItsChangeTimes expects.
constexpr double kStart = 1'700'000'000.0;

// A record with the given values and the defaults of the rest.
EditRecord record_of(const std::string& local_path, const std::string& fs_path,
                     FileStatus status = FileStatus::none, PageRefresh refresh = PageRefresh::none,
                     std::int64_t uid = 1, std::int64_t token = 9) {
    EditRecord r;
    r.local_path = local_path;
    r.fs_path = fs_path;
    // An arbitrary small time, for tests that never compare it with a real file. file_with
    // replaces it with the time it gave the copy.
    r.mtime = 1;
    r.status = status;
    r.page_refresh = refresh;
    r.local_user_id = uid;
    r.token = token;
    return r;
}

class QuilletFileTest : public quillet::testing::EditFixture {
  protected:
    // The base set-up goes first, because the copy folder is created under the temp folder of the
    // environment it prepares.
    void SetUp() override {
        EditFixture::SetUp();
        copy_dir = fs::path(quillet::get_temp_folder()) / "QF1";
        fs::create_directories(copy_dir);
    }

    // A copy written with `content` and the time `sec`, and the record describing it.
    std::unique_ptr<QuilletFile> file_with(const std::string& content, std::int64_t sec,
                                           FileStatus status = FileStatus::downloaded) {
        // The path is the same on every call, so a second call in one test overwrites the first
        // copy. The loop in the "modified" test relies on this to start each case from the same
        // content and time.
        const fs::path p = copy_dir / "report.txt";
        write_file(p, content);
        // Must follow the write, since writing sets the file's time to the real present and the
        // record would no longer match the copy.
        set_mtime(p, sec);
        EditRecord r =
            record_of(p.string(), "/docs/report.txt", status, PageRefresh::none, 1, 4242);
        r.mtime = sec;
        // Taken from the bytes just written, so time and checksum in the record both describe the
        // copy as it stands on disk.
        r.checksum = quillet::get_checksum(p.string());
        return std::make_unique<QuilletFile>(r, services);
    }
    // Constructs the object directly from the record, without the user lookup of
    // QuilletFile::build; enough for tests that need neither user nor server.
    std::unique_ptr<QuilletFile> file(const EditRecord& r) {
        return std::make_unique<QuilletFile>(r, services);
    }
    LocalFileStatus status_of(const std::string& path) { return LocalFileStatus(path, *clock); }

    fs::path copy_dir;
};

// Observations in the order of the old positional form: (mtime, size, is_open, is_deleted,
// mtime_ns).
LocalFileStatus::Observation seen(std::optional<std::int64_t> mtime, std::int64_t size,
                                  std::optional<bool> open, std::optional<bool> deleted,
                                  std::optional<std::int64_t> ns = std::nullopt) {
    return {.mtime = mtime, .size = size, .is_open = open, .is_deleted = deleted, .mtime_ns = ns};
}
const LocalFileStatus::Observation kMissing = LocalFileStatus::Observation::missing();

// ---------------------------------------------------------------------------------------------
// LocalFileStatus

TEST_F(QuilletFileTest, AnObservationRecordsWhichFactChangedAndWhen) {
    LocalFileStatus s = status_of("/tmp/a/b/c/d.txt");
    // The short path keeps the last three components; a path with fewer stays whole, as "d.txt"
    // does further down.
    EXPECT_EQ(s.short_path, "b/c/d.txt");
    EXPECT_EQ(s.mtime_updated, 0);

    // The first real observation always changes the time (it starts at 0).
    EXPECT_TRUE(s.update(seen(100, 5, false, false)));
    EXPECT_EQ(s.mtime, 100);
    EXPECT_EQ(s.size, 5);
    EXPECT_EQ(s.mtime_updated, kStart);
    EXPECT_EQ(s.is_open_updated, 0);  // false was already the value
    EXPECT_EQ(s.updated, kStart);

    clock->advance(3);
    EXPECT_FALSE(s.update(seen(100, 5, false, false)));  // nothing new
    // Every observation moves `checked`, while `updated` stays at the last one that changed
    // something.
    EXPECT_EQ(s.checked, kStart + 3);
    EXPECT_EQ(s.updated, kStart);

    clock->advance(1);
    EXPECT_TRUE(s.update(seen(100, 5, true, false)));
    EXPECT_TRUE(s.is_open);
    EXPECT_EQ(s.is_open_updated, kStart + 4);
    EXPECT_EQ(s.mtime_updated, kStart);

    // A second save within the same second: same whole-second time, other nanoseconds or size.
    clock->advance(1);
    // 100'000'000'500 ns is second 100 plus 500 ns, so the whole-second time is unchanged and only
    // the finer time reveals the save.
    EXPECT_TRUE(s.update(seen(100, 5, true, false, 100'000'000'500)));
    EXPECT_EQ(s.mtime_updated, kStart + 5);
    clock->advance(1);
    EXPECT_TRUE(s.update(seen(100, 7, true, false, 100'000'000'500)));
    EXPECT_EQ(s.size, 7);
    // A change of size alone also counts as a change of the file's time; here the nanoseconds are
    // the same as before.
    EXPECT_EQ(s.mtime_updated, kStart + 6);

    // Missing: only that fact is given; the time and size stay as last seen.
    clock->advance(1);
    EXPECT_TRUE(s.update(kMissing));
    EXPECT_TRUE(s.is_deleted);
    EXPECT_EQ(s.is_deleted_updated, kStart + 7);
    EXPECT_EQ(s.mtime, 100);
    EXPECT_EQ(s.size, 7);
    // Six observations were made after the first one included, one of them without news: first
    // time, open, nanoseconds, size and missing each log a line, the repeat does not.
    EXPECT_EQ(lines_with("Local file status changed: 'b/c/d.txt': mtime: 100"), 5);
}

TEST_F(QuilletFileTest, MissingCountsForCleanupOnlyAfterMoreThanSixtySeconds) {
    LocalFileStatus s = status_of("/x/y.txt");
    s.update(kMissing);
    // A step of the computer's time is no time passing.
    clock->set_wall(clock->time() + 3 * 3600);
    // The limit is strict: at 60 seconds the copy is kept, at 61 it may be cleaned up. Had the
    // three-hour wall step counted, the check at 60 would already be true.
    clock->advance(60);
    s.update(kMissing);
    EXPECT_FALSE(s.should_cleanup());
    clock->advance(1);
    // Observing the copy as missing again does not restart the wait, which runs from the first
    // time it was found missing.
    s.update(kMissing);
    EXPECT_TRUE(s.should_cleanup());
    // Back again: not missing any more.
    s.update(seen(5, 1, false, false));
    EXPECT_FALSE(s.should_cleanup());
}

TEST_F(QuilletFileTest, QuietMeansNoChangeForMoreThanTenSeconds) {
    LocalFileStatus s = status_of("/x/y.txt");
    s.update(seen(5, 1, false, false));
    clock->set_wall(clock->time() + 3 * 3600);
    clock->advance(10);
    // The same facts seen again are no change, so the quiet time still runs from the first
    // observation: 10 seconds is not enough, 11 is.
    s.update(seen(5, 1, false, false));
    EXPECT_FALSE(s.is_not_changed_recently());
    clock->advance(1);
    s.update(seen(5, 1, false, false));
    EXPECT_TRUE(s.is_not_changed_recently());
    s.update(seen(5, 1, true, false));  // opened: a change
    EXPECT_FALSE(s.is_not_changed_recently());
}

TEST_F(QuilletFileTest, TextFormsNameTheFileAndItsChangeTimes) {
    LocalFileStatus s = status_of("/r/a/bc/d.txt");
    // A change time still at 0 prints as None. The text calls the open state is_locked, though it
    // comes from is_open.
    EXPECT_EQ(s.to_string(),
              "'a/bc/d.txt': mtime: 0 (None) is_locked: False (None) is_deleted: False (None)");
    s.update(seen(7, 1, true, false));
    EXPECT_EQ(s.to_string(),
              "'a/bc/d.txt': mtime: 7 (2023-11-14 22:13:20.000000) is_locked: True "
              "(2023-11-14 22:13:20.000000) is_deleted: False (None)");
    EXPECT_EQ(status_of("d.txt").short_path, "d.txt");

    EXPECT_EQ(file(record_of("/t/F/a.txt", "/docs/a.txt", FileStatus::locked))->to_string(),
              "<QuilletFile: '/t/F/a.txt' '/docs/a.txt' locked>");
}

// ---------------------------------------------------------------------------------------------
// Predicates

TEST_F(QuilletFileTest, StatusPredicatesFollowTheStatus) {
    // One row per status, with the answer each predicate must give. Released and uploaded are
    // separate facts: unlocked_uploaded is both, while pending_delete is released but not
    // uploaded.
    struct Case {
        FileStatus status;
        bool lock_required_when_open, locked_on_server, lock_released, uploaded;
    };
    const Case cases[] = {
        {FileStatus::none, false, false, false, false},
        {FileStatus::downloaded, true, false, false, false},
        {FileStatus::uploaded, true, false, false, true},
        {FileStatus::locked, false, true, false, false},
        {FileStatus::locked_uploaded, false, true, false, true},
        // A copy opened again after its application let go (a repeated edit) is locked again.
        {FileStatus::unlocked, true, false, true, false},
        {FileStatus::unlocked_uploaded, true, false, true, true},
        {FileStatus::pending_delete, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_text(c.status));
        auto f = file(record_of("/t/F/a.txt", "/a.txt", c.status));
        EXPECT_FALSE(f->is_lock_required());  // never observed open
        // Going from closed to open records a change time for is_open, which the lock requirement
        // needs besides the status. The other three answers follow from the status.
        f->local_file_status().update(seen(1, 1, true, false));
        EXPECT_EQ(f->is_lock_required(), c.lock_required_when_open);
        EXPECT_EQ(f->is_locked_on_server(), c.locked_on_server);
        EXPECT_EQ(f->is_lock_released(), c.lock_released);
        EXPECT_EQ(f->is_uploaded(), c.uploaded);
    }
}

TEST_F(QuilletFileTest, OpenForEditNeedsAnObservedOpen) {
    auto f = file(record_of("/t/F/a.txt", "/a.txt", FileStatus::downloaded));
    // This records a change of the time but none of is_open, since false was already its value.
    f->local_file_status().update(seen(1, 1, false, false));
    EXPECT_FALSE(f->is_open_for_edit());
    f->local_file_status().update(seen(1, 1, true, false));
    EXPECT_TRUE(f->is_open_for_edit());
    // is_open set without a recorded change does not count.
    auto g =
        file(record_of("/t/F/b.txt", "/b.txt", FileStatus::downloaded, PageRefresh::none, 1, 8));
    // Writing the field directly bypasses update(), so is_open_updated stays 0 and the open state
    // has no recorded moment.
    g->local_file_status().is_open = true;
    EXPECT_FALSE(g->is_open_for_edit());
}

TEST_F(QuilletFileTest, ModifiedMeansAnotherTimeOrAnotherContentInTheSameSecond) {
    // The whole second the record holds. Cases at t differ from it at most in the nanoseconds,
    // cases at t + 5 in the second itself.
    const std::int64_t t = 1'699'990'000;
    struct Case {
        const char* what;
        std::string content;  // written after the record was made ("" : untouched)
        std::int64_t sec;
        long nsec;
        bool modified;
    };
    const Case cases[] = {
        {"untouched", "", t, 0, false},
        {"touched: new time, same bytes", "version 1", t + 5, 0, true},
        {"saved later", "version 2", t + 5, 0, true},
        {"saved again within the same second, same size", "version 2", t, 400'000'000, true},
        {"saved again within the same second, other size", "version 22", t, 400'000'000, true},
        {"rewritten within the same second with the same bytes", "version 1", t, 400'000'000,
         false},
        {"emptied within the same second", "", t, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = file_with("version 1", t);
        EXPECT_FALSE(f->is_modified());  // not observed yet
        const fs::path p = f->local_path();
        // Decided by the label and not by the content, because an empty string is also the real
        // content of the "emptied" case.
        if (std::string(c.what) != "untouched") {
            write_file(p, c.content);
            set_mtime(p, c.sec, c.nsec);
        }
        f->update_local_file_status();
        // Another second is enough, even with the same bytes. Within the same second the content
        // decides: "version 2" is as long as "version 1" yet counts as modified, while "version 1"
        // written again does not.
        EXPECT_EQ(f->is_modified(), c.modified);
        // The content is read once per identity: observing again changes nothing.
        f->update_local_file_status();
        EXPECT_EQ(f->is_modified(), c.modified);
    }
}

TEST_F(QuilletFileTest, VeryOldIsPastTheConfiguredAge) {
    quillet::LocalConfig cfg;
    cfg.file_delete_max_timeout = 100;
    quillet::set_local_config_for_tests(cfg);
    const auto now = static_cast<std::int64_t>(kStart);
    // The copy is exactly 100 seconds old, which equals the configured limit and is not yet past
    // it.
    auto f = file_with("x", now - 100);
    EXPECT_FALSE(f->is_very_old());  // not observed
    f->update_local_file_status();
    EXPECT_FALSE(f->is_very_old());
    clock->advance(1);
    // No new observation is made here: the age is worked out at the call, from the time last seen,
    // and is now 101 seconds.
    EXPECT_TRUE(f->is_very_old());
}

// ---------------------------------------------------------------------------------------------
// The page's refresh flag

TEST_F(QuilletFileTest, ThePageReadsTheRefreshFlagOnce) {
    auto f = file(record_of("/t/F/a.txt", "/a.txt", FileStatus::locked, PageRefresh::required));
    const double made = clock->monotonic();
    // Creation counts as the first poll, so a page that never asks is timed from this moment.
    EXPECT_EQ(f->last_page_poll(), made);
    clock->advance(5);
    // Taking the flag returns it, clears it and notes the poll, all in one call.
    EXPECT_TRUE(f->take_page_refresh());
    EXPECT_EQ(f->last_page_poll(), made + 5);
    clock->advance(5);
    EXPECT_FALSE(f->take_page_refresh());
    // A poll that finds no flag still counts as a poll.
    EXPECT_EQ(f->last_page_poll(), made + 10);
    EXPECT_TRUE(f->is_refreshed_in_fs());

    f->set_page_refresh(PageRefresh::not_required);
    EXPECT_FALSE(f->take_page_refresh());  // only "required" counts
}

TEST_F(QuilletFileTest, AnUnreadFlagIsDroppedAfterHalfAnHourWithoutAPoll) {
    auto f = file(record_of("/t/F/a.txt", "/a.txt", FileStatus::unlocked, PageRefresh::required));
    clock->set_wall(clock->time() + 3 * 3600);  // the computer's time moves; the wait does not
    clock->advance(1800);
    EXPECT_FALSE(f->is_refreshed_in_fs());
    // 1801 seconds since creation, past the strict limit of 1800. This call is more than a
    // question: it also drops the flag and logs that it did.
    clock->advance(1);
    EXPECT_TRUE(f->is_refreshed_in_fs());
    EXPECT_EQ(f->page_refresh(), PageRefresh::none);
    // With the flag gone the answer stays true and nothing more is logged, hence the single line
    // counted below.
    EXPECT_TRUE(f->is_refreshed_in_fs());
    EXPECT_EQ(logs.count("INFO", "PROC ",
                         "WebUI didn't check status of /a.txt for 1800 sec - disabling UI refresh"),
              1);

    // A poll restarts the wait.
    f->set_page_refresh(PageRefresh::required);
    clock->advance(1000);
    // The poll also clears the flag, so it has to be set again for the check below to have
    // something to wait for.
    f->take_page_refresh();
    f->set_page_refresh(PageRefresh::required);
    clock->advance(1000);
    // 2000 seconds have passed since the flag was first set again, but only 1000 since the poll,
    // and the poll is what counts.
    EXPECT_FALSE(f->is_refreshed_in_fs());
}

// ---------------------------------------------------------------------------------------------
// Lock-refresh cache

TEST_F(QuilletFileTest, ALockIsRenewedWhenItsLastSuccessIsOlderThan540Seconds) {
    quillet::LockCache lc(*clock);
    EXPECT_TRUE(lc.need_lock_refresh(7));  // empty cache
    lc.update_lock_refresh_timestamp(7);
    EXPECT_FALSE(lc.need_lock_refresh(7));
    EXPECT_TRUE(lc.need_lock_refresh(8));  // no entry
    // At exactly 540 seconds the lock is still fresh; the next second makes it due, and a new
    // success starts the count again.
    clock->advance(540);
    EXPECT_FALSE(lc.need_lock_refresh(7));
    clock->advance(1);
    EXPECT_TRUE(lc.need_lock_refresh(7));
    lc.update_lock_refresh_timestamp(7);
    EXPECT_FALSE(lc.need_lock_refresh(7));
}

TEST_F(QuilletFileTest, TheLockRefreshIsDueAfter540MonotonicSecondsWhateverTheWallClockDoes) {
    // Steps of the wall clock alone (a user or a time service setting the time), made while the
    // lock is held: none may hold back the renewal until the server's lock has run out, nor
    // bring it forward.
    constexpr double kHours3 = 3 * 3600;
    // Each row lists the steps one run makes, in seconds. The last goes three hours ahead and then
    // six back, ending three hours behind.
    const std::vector<std::vector<double>> cases = {
        {-kHours3},
        {+kHours3},
        {-kHours3, +kHours3},
        {+kHours3, -2 * kHours3},
    };
    for (const auto& steps : cases) {
        SCOPED_TRACE(::testing::PrintToString(steps));
        // Every row gets its own clock and cache, so steps of an earlier row cannot carry over.
        quillet::testing::FakeClock c;
        quillet::LockCache lc(c);
        lc.update_lock_refresh_timestamp(7);
        for (const double step : steps) {
            c.advance(100);
            c.set_wall(c.time() + step);
            EXPECT_FALSE(lc.need_lock_refresh(7));
        }
        // Brings the time really passed to exactly 540: one step has used 100 seconds and leaves
        // 440, two have used 200 and leave 340.
        c.advance(540 - 100 * static_cast<double>(steps.size()));
        EXPECT_FALSE(lc.need_lock_refresh(7));
        c.advance(1);
        EXPECT_TRUE(lc.need_lock_refresh(7));
        lc.update_lock_refresh_timestamp(7);
        EXPECT_FALSE(lc.need_lock_refresh(7));
    }
}

// ---------------------------------------------------------------------------------------------
// Server handle

TEST_F(QuilletFileTest, TheDomainIsTheFirstLabelOfTheHost) {
    // User and password before the host are skipped. A host with dots gives its first label
    // without the port.
    struct Case {
        const char* fs_url;
        std::optional<std::string> domain;
    };
    const Case cases[] = {
        {"https://acme.broval.example", "acme"},
        {"https://acme.broval.example:8443/x", "acme"},
        {"https://fileserver:8443", "fileserver:8443"},  // a bare host keeps its port
        {"https://user:pw@acme.example", "acme"},
        {"acme.broval.example", std::nullopt},  // no host part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs_url);
        // The URL is part of the last argument too, so each case registers a user distinct from
        // the others; its id then goes into the record.
        const auto user = *db::add_cfs_user("u", c.fs_url, std::string("dev-") + c.fs_url);
        const auto f = QuilletFile::build(
            record_of("/t/F/a.txt", "/a.txt", FileStatus::none, PageRefresh::none, user), services);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->domain(), c.domain);
    }
    EXPECT_EQ(lines_with("Cannot find domain name for 'acme.broval.example'"), 1);
}

TEST_F(QuilletFileTest, BuildGivesTheFileItsUserAndServerHandle) {
    const auto user = *db::add_cfs_user("alice", "https://files.acme.example", "dev-1");
    // build finds the user through the local user id in the record, and takes the name and the
    // server address from that entry.
    const auto f = QuilletFile::build(
        record_of("/t/F/a.txt", "/a.txt", FileStatus::downloaded, PageRefresh::none, user),
        services);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->username(), "alice");
    EXPECT_EQ(f->domain(), "files");
    EXPECT_EQ(f->store_name(), "Broval");
    EXPECT_EQ(f->storage_type(), "CFS");
    // An ASSERT, because the next line dereferences the handle and must not run without one.
    ASSERT_TRUE(f->server());
    EXPECT_EQ(f->server()->cfs_url(), "https://files.acme.example");
    // Pushes and lock calls have separate retry limits: a push may be retried 9 times with waits
    // capped at 1800, a lock 3 times with no cap set.
    EXPECT_EQ(f->push_retry().max_retries, 9);
    EXPECT_EQ(f->push_retry().max_sleep, 1800);
    EXPECT_EQ(f->lock_retry().max_retries, 3);
    EXPECT_FALSE(f->lock_retry().max_sleep);
}

}  // namespace
