// The edited-file record on its own: the observed state of a local copy, the predicates every
// processing decision rests on, the page's refresh flag, the lock-refresh cache and the server
// handle. Real files in a temporary HOME, a real SQLite database, the fake clock.
#include "monitor/quillet_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "db/db.hpp"
#include "lock_cache/lock_cache.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "task/log_capture.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::LocalFileStatus;
using quillet::QuilletFile;
using quillet::testing::FakeClock;
using quillet::testing::write_file;

// As a date this is 2023-11-14 22:13:20 UTC, the text the to_string test expects.
constexpr double kStart = 1'700'000'000.0;

// Sets the modification time of `p` to `sec` seconds and `nsec` nanoseconds.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
    const struct timespec times[2] = {{static_cast<time_t>(sec), nsec},
                                      {static_cast<time_t>(sec), nsec}};
    // The nanoseconds matter here: several tests save twice within one second and differ only in
    // this part. The result is checked, since a time that was not set would make those cases
    // meaningless.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Works on records without a store or a monitor: the tests build a QuilletFile from a row, feed it
// observations and move the fake clock between them.
class QuilletFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quillet::set_local_config_for_tests(quillet::LocalConfig{});
        quillet::set_clock(clock);
        db::reset_for_tests((db_dir / "broval_edit.db").string());
        db::create();
        // The cache of lock refreshes is shared by the process, so entries of an earlier test must
        // not count here.
        quillet::lock_cache::reset_for_tests();
        // The temporary folder is asked for only now, when ScopedHome is already in place, so the
        // copies land in the test's own HOME.
        copy_dir = fs::path(quillet::get_temp_folder()) / "QF1";
        fs::create_directories(copy_dir);
    }
    void TearDown() override {
        quillet::api::clear_cfs_cache_for_tests();
        db::reset_for_tests();
        quillet::set_clock(nullptr);
        quillet::set_local_config_for_tests(std::nullopt);
    }

    // A record of a copy written with `content` and the time `sec`, the record describing it.
    std::unique_ptr<QuilletFile> file_with(const std::string& content, std::int64_t sec,
                                           const std::string& status = "downloaded") {
        const fs::path p = copy_dir / "report.txt";
        write_file(p, content);
        set_mtime(p, sec);
        // The time and the checksum in the row are those of the file just written, so record and
        // copy agree until a test changes one of them. The status text comes after the checksum,
        // followed by the page's refresh flag.
        return std::make_unique<QuilletFile>(db::FileRow{p.string(), "/docs/report.txt", sec,
                                                         quillet::get_checksum(p.string()), status,
                                                         "", "", 1, 4242});
    }
    // Counts by part of a line, for messages whose context or full text the test does not spell
    // out.
    int lines_with(const std::string& text) const {
        int n = 0;
        for (const auto& l : logs.lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

    quillet::testing::ScopedHome home;
    quillet::testing::LogCapture logs;
    quillet::testing::TempDir db_dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
    fs::path copy_dir;
};

// ---------------------------------------------------------------------------------------------
// LocalFileStatus

TEST_F(QuilletFileTest, AnObservationRecordsWhichFactChangedAndWhen) {
    LocalFileStatus s("/tmp/a/b/c/d.txt");
    // The short path keeps the last three parts: the file name and two folders above it.
    EXPECT_EQ(s.short_path, "b/c/d.txt");
    EXPECT_EQ(s.mtime_updated, 0);

    // The first real observation always changes the time (it starts at 0).
    EXPECT_TRUE(s.update(100, 5, false, false));
    EXPECT_EQ(s.mtime, 100);
    EXPECT_EQ(s.size, 5);
    EXPECT_EQ(s.mtime_updated, kStart);
    EXPECT_EQ(s.is_locked_updated, 0);  // false was already the value
    EXPECT_EQ(s.updated, kStart);

    clock->advance(3);
    // `checked` moves with each observation, while `updated` moves only when a fact differs from
    // the last one.
    EXPECT_FALSE(s.update(100, 5, false, false));  // nothing new
    EXPECT_EQ(s.checked, kStart + 3);
    EXPECT_EQ(s.updated, kStart);

    clock->advance(1);
    EXPECT_TRUE(s.update(100, 5, true, false));
    EXPECT_TRUE(s.is_locked);
    // Each fact has its own change time: opening the file moves this one and leaves that of the
    // modification time alone.
    EXPECT_EQ(s.is_locked_updated, kStart + 4);
    EXPECT_EQ(s.mtime_updated, kStart);

    // A second save within the same second: same whole-second time, other nanoseconds or size.
    clock->advance(1);
    // The last argument is the full time in nanoseconds: 100 s and 500 ns. The whole-second
    // `mtime` stays 100, but the call still counts as a change.
    EXPECT_TRUE(s.update(100, 5, true, false, 100'000'000'500));
    EXPECT_EQ(s.mtime_updated, kStart + 5);
    clock->advance(1);
    // Here only the size differs, 5 against 7, and that too moves the change time of the
    // modification.
    EXPECT_TRUE(s.update(100, 7, true, false, 100'000'000'500));
    EXPECT_EQ(s.size, 7);
    EXPECT_EQ(s.mtime_updated, kStart + 6);

    // Missing: only that fact is given; the time and size stay as last seen.
    clock->advance(1);
    EXPECT_TRUE(s.update(std::nullopt, 0, std::nullopt, true));
    EXPECT_TRUE(s.is_deleted);
    EXPECT_EQ(s.is_deleted_updated, kStart + 7);
    EXPECT_EQ(s.mtime, 100);
    EXPECT_EQ(s.size, 7);
    // One line for each of the five calls that returned true: first sight, opened, new
    // nanoseconds, new size, missing. The repeated observation logs nothing.
    EXPECT_EQ(lines_with("Local file status changed: 'b/c/d.txt': mtime: 100"), 5);
}

// The limit is exclusive: at 60 s the copy is kept, at 61 s it may go. A short absence, as when a
// program replaces a file on saving, therefore costs nothing.
TEST_F(QuilletFileTest, MissingCountsForCleanupOnlyAfterMoreThanSixtySeconds) {
    LocalFileStatus s("/x/y.txt");
    s.update(std::nullopt, 0, std::nullopt, true);
    clock->advance(60);
    // Each advance is followed by an observation, as in a sweep; seeing the file still missing
    // does not restart the count.
    s.update(std::nullopt, 0, std::nullopt, true);
    EXPECT_FALSE(s.should_cleanup());
    clock->advance(1);
    s.update(std::nullopt, 0, std::nullopt, true);
    EXPECT_TRUE(s.should_cleanup());
    // Back again: not missing any more.
    s.update(5, 1, false, false);
    EXPECT_FALSE(s.should_cleanup());
}

// Exclusive as well: 10 s is not yet quiet, 11 s is. The count runs from the last change of a
// fact, so opening the file ends the quiet at once even though its content is the same.
TEST_F(QuilletFileTest, QuietMeansNoChangeForMoreThanTenSeconds) {
    LocalFileStatus s("/x/y.txt");
    s.update(5, 1, false, false);
    clock->advance(10);
    s.update(5, 1, false, false);
    EXPECT_FALSE(s.is_not_changed_recently());
    clock->advance(1);
    s.update(5, 1, false, false);
    EXPECT_TRUE(s.is_not_changed_recently());
    s.update(5, 1, true, false);  // opened: a change
    EXPECT_FALSE(s.is_not_changed_recently());
}

TEST_F(QuilletFileTest, TextFormsNameTheFileAndItsChangeTimes) {
    LocalFileStatus s("/r/a/bc/d.txt");
    // "None" stands for a fact that has not changed since the object was made.
    EXPECT_EQ(s.to_string(),
              "'a/bc/d.txt': mtime: 0 (None) is_locked: False (None) is_deleted: False (None)");
    s.update(7, 1, true, false);
    // 7 is the file's own time in seconds, and the date after it tells when the change was noticed
    // by the fake clock.
    EXPECT_EQ(s.to_string(),
              "'a/bc/d.txt': mtime: 7 (2023-11-14 22:13:20.000000) is_locked: True "
              "(2023-11-14 22:13:20.000000) is_deleted: False (None)");
    // With fewer than three parts the path is used as it is.
    EXPECT_EQ(LocalFileStatus("d.txt").short_path, "d.txt");

    QuilletFile f(db::FileRow{"/t/F/a.txt", "/docs/a.txt", 1, "", "locked", "", "", 1, 9});
    EXPECT_EQ(f.to_string(), "<QuilletFile: '/t/F/a.txt' '/docs/a.txt' locked>");
}

// ---------------------------------------------------------------------------------------------
// Predicates

TEST_F(QuilletFileTest, StatusPredicatesFollowTheStatus) {
    // One row per status with the answers expected once the copy has been seen open. A status may
    // combine a lock part and "+uploaded", and each predicate looks at its own part.
    struct Case {
        const char* status;
        bool lock_required_when_open, locked_in_fs, lock_released, uploaded;
    };
    const Case cases[] = {
        {"", false, false, false, false},
        {"downloaded", true, false, false, false},
        {"uploaded", true, false, false, true},
        {"locked", false, true, false, false},
        {"locked+uploaded", false, true, false, true},
        {"unlocked", false, false, true, false},
        {"unlocked+uploaded", false, false, true, true},
        {"pending_delete", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        QuilletFile f(db::FileRow{"/t/F/a.txt", "/a.txt", 1, "", c.status, "", "", 1, 9});
        // Without an observation no lock is asked for, whatever the status says.
        EXPECT_FALSE(f.is_lock_required());  // never observed open
        f.local_file_status.update(1, 1, true, false);
        // Only "downloaded" and "uploaded" ask for a lock: the locked ones have it, and the
        // released ones do not take it again. "pending_delete" counts as released.
        EXPECT_EQ(f.is_lock_required(), c.lock_required_when_open);
        EXPECT_EQ(f.is_locked_in_fs(), c.locked_in_fs);
        EXPECT_EQ(f.is_lock_released(), c.lock_released);
        EXPECT_EQ(f.is_uploaded(), c.uploaded);
    }
}

TEST_F(QuilletFileTest, OpenForEditNeedsAnObservedOpen) {
    QuilletFile f(db::FileRow{"/t/F/a.txt", "/a.txt", 1, "", "downloaded", "", "", 1, 9});
    f.local_file_status.update(1, 1, false, false);
    EXPECT_FALSE(f.is_open_for_edit());
    f.local_file_status.update(1, 1, true, false);
    EXPECT_TRUE(f.is_open_for_edit());
    // is_locked set without a recorded change does not count.
    QuilletFile g(db::FileRow{"/t/F/b.txt", "/b.txt", 1, "", "downloaded", "", "", 1, 8});
    // Set by hand, the field has no change time, and is_open_for_edit() wants both, so a default
    // or copied value cannot pass for an open file.
    g.local_file_status.is_locked = true;
    EXPECT_FALSE(g.is_open_for_edit());
}

// Another whole second is enough to count as modified, even with the same bytes. Within the same
// second the content decides, by comparison with the recorded checksum.
TEST_F(QuilletFileTest, ModifiedMeansAnotherTimeOrAnotherContentInTheSameSecond) {
    const std::int64_t t = 1'699'990'000;
    struct Case {
        const char* what;
        std::string content;  // written after the record was made ("" : untouched)
        std::int64_t sec;
        long nsec;
        bool modified;
    };
    // The recorded time is t. At t + 5 the rewritten "version 1" is modified; at t plus
    // 400'000'000 ns the same bytes are not, while "version 2" is, although its size is equal.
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
        // Each case starts from a fresh record and a rewritten file, so nothing observed in one
        // case reaches the next.
        auto f = file_with("version 1", t);
        EXPECT_FALSE(f->is_modified());  // not observed yet
        const fs::path p = f->local_path;
        // Decided by the name of the case, not by the empty content, because the last case really
        // writes an empty file.
        if (std::string(c.what) != "untouched") {
            write_file(p, c.content);
            set_mtime(p, c.sec, c.nsec);
        }
        f->update_local_file_status();
        EXPECT_EQ(f->is_modified(), c.modified);
        // The content is read once per identity: observing again changes nothing.
        f->update_local_file_status();
        EXPECT_EQ(f->is_modified(), c.modified);
    }
}

// The age is the clock's time less the copy's modification time: 100 s equals the limit and is not
// past it, 101 s is.
TEST_F(QuilletFileTest, VeryOldIsPastTheConfiguredAge) {
    quillet::LocalConfig cfg;
    cfg.file_delete_max_timeout = 100;
    quillet::set_local_config_for_tests(cfg);
    const auto now = static_cast<std::int64_t>(kStart);
    auto f = file_with("x", now - 100);
    // Without an observation there is no known modification time, so a record is not called old on
    // that account.
    EXPECT_FALSE(f->is_very_old());  // not observed
    f->update_local_file_status();
    EXPECT_FALSE(f->is_very_old());
    clock->advance(1);
    // No new observation is needed: the clock is read when the question is asked.
    EXPECT_TRUE(f->is_very_old());
}

// ---------------------------------------------------------------------------------------------
// The page's refresh flag

TEST_F(QuilletFileTest, ThePageReadsTheRefreshFlagOnce) {
    QuilletFile f(db::FileRow{"/t/F/a.txt", "/a.txt", 1, "", "locked", "required", "", 1, 9});
    // Making the record counts as a poll, so the page gets the full waiting time from the start.
    EXPECT_EQ(f.last_ui_check.load(), kStart);
    clock->advance(5);
    // The first read returns true and clears the flag, so the second returns false. Both move
    // last_ui_check, whether or not there was something to report.
    EXPECT_TRUE(f.get_and_clear_fs_refresh());
    EXPECT_EQ(f.last_ui_check.load(), kStart + 5);
    clock->advance(5);
    EXPECT_FALSE(f.get_and_clear_fs_refresh());
    EXPECT_EQ(f.last_ui_check.load(), kStart + 10);
    // True means that no refresh is waiting to be read.
    EXPECT_TRUE(f.is_refreshed_in_fs());

    f.set_fs_refresh("not_required");
    EXPECT_FALSE(f.get_and_clear_fs_refresh());  // only "required" counts
}

// Keeps a page that was closed from holding up the deletion for ever: 1800 s after the last poll
// the flag still waits, at 1801 s it is dropped.
TEST_F(QuilletFileTest, AnUnreadFlagIsDroppedAfterHalfAnHourWithoutAPoll) {
    QuilletFile f(db::FileRow{"/t/F/a.txt", "/a.txt", 1, "", "unlocked", "required", "", 1, 9});
    clock->advance(1800);
    EXPECT_FALSE(f.is_refreshed_in_fs());
    clock->advance(1);
    EXPECT_TRUE(f.is_refreshed_in_fs());
    // The question itself clears the flag. The second call therefore finds nothing to drop, which
    // is why the message is logged only once.
    EXPECT_EQ(f.fs_refresh_text(), "");
    EXPECT_TRUE(f.is_refreshed_in_fs());
    EXPECT_EQ(logs.count("INFO", "PROC ",
                         "WebUI didn't check status of /a.txt for 1800 sec - disabling UI refresh"),
              1);

    // A poll restarts the wait.
    f.set_fs_refresh("required");
    // 2000 s pass in all, but the poll after the first 1000 s starts the wait again, so only 1000
    // s count and the flag stays. It is set a second time because the poll cleared it.
    clock->advance(1000);
    f.get_and_clear_fs_refresh();
    f.set_fs_refresh("required");
    clock->advance(1000);
    EXPECT_FALSE(f.is_refreshed_in_fs());
}

// ---------------------------------------------------------------------------------------------
// Lock-refresh cache

TEST_F(QuilletFileTest, ALockIsRenewedWhenItsLastSuccessIsOlderThan540Seconds) {
    namespace lc = quillet::lock_cache;
    // A missing entry means the last refresh is unknown, so the lock is renewed rather than left
    // to run out.
    EXPECT_TRUE(lc::need_lock_refresh(7));  // empty cache
    lc::update_lock_refresh_timestamp(7);
    EXPECT_FALSE(lc::need_lock_refresh(7));
    // Entries are kept per number: renewing 7 says nothing about 8.
    EXPECT_TRUE(lc::need_lock_refresh(8));  // no entry
    // 540 s is still fresh, 541 s is not, and a new success starts the count again.
    clock->advance(540);
    EXPECT_FALSE(lc::need_lock_refresh(7));
    clock->advance(1);
    EXPECT_TRUE(lc::need_lock_refresh(7));
    lc::update_lock_refresh_timestamp(7);
    EXPECT_FALSE(lc::need_lock_refresh(7));
}

// ---------------------------------------------------------------------------------------------
// Server handle

TEST_F(QuilletFileTest, TheDomainIsTheFirstLabelOfTheHost) {
    // An empty `domain` marks a URL that must be refused.
    struct Case {
        const char* fs_url;
        std::optional<std::string> domain;
    };
    // The host part is cut at its first dot: "acme.broval.example:8443" gives "acme" and loses the
    // port with the rest, while "fileserver:8443" has no dot and stays whole. A user and password
    // before the @ are left out.
    const Case cases[] = {
        {"https://acme.broval.example", "acme"},
        {"https://acme.broval.example:8443/x", "acme"},
        {"https://fileserver:8443", "fileserver:8443"},  // a bare host keeps its port
        {"https://user:pw@acme.example", "acme"},
        {"acme.broval.example", std::nullopt},  // no host part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs_url);
        QuilletFile f(db::FileRow{"/t/F/a.txt", "/a.txt", 1, "", "", "", "", 1, 9});
        const bool ok = f.set_broval_domain(db::UserRow{"CFS", "u", c.fs_url, "", "", 1});
        // Success and a set domain go together: on failure the function returns false, logs the
        // URL and leaves the domain unset.
        EXPECT_EQ(ok, c.domain.has_value());
        EXPECT_EQ(f.domain, c.domain);
    }
    EXPECT_EQ(lines_with("Cannot find domain name for 'acme.broval.example'"), 1);
}

TEST_F(QuilletFileTest, BuildGivesTheFileItsUserAndServerHandle) {
    // The file row holds only the user's number; build() finds the name and the server URL through
    // it, so the user has to exist first.
    const auto uid = *db::add_cfs_user("alice", "https://files.acme.example", "dev-1");
    const auto f = QuilletFile::build(
        db::FileRow{"/t/F/a.txt", "/a.txt", 1, "c", "downloaded", "", "", uid, 9});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->username, "alice");
    EXPECT_EQ(f->domain, "files");
    EXPECT_EQ(f->store_name, "Broval");
    EXPECT_EQ(f->storage_type, "CFS");
    ASSERT_TRUE(f->broval_obj);
    EXPECT_EQ(f->broval_obj->cfs_url(), "https://files.acme.example");
    // Uploads are tried far longer than locks: 9 retries with the wait capped at 1800 s, against 3
    // retries without a cap.
    EXPECT_EQ(f->push_retry.max_retries, 9);
    EXPECT_EQ(f->push_retry.max_sleep, 1800);
    EXPECT_EQ(f->lock_retry.max_retries, 3);
    EXPECT_FALSE(f->lock_retry.max_sleep);
}

}  // namespace
