/*
 * Runs an EditRepository against a real SQLite file and checks what it stores, finds and refuses.
 * Most tests write through the fixture's repository and read back through it, or through raw SQL
 * that bypasses it, so a fault in both directions cannot cancel out. A record is addressed by
 * local path and user id together, while the server-side queries also go through the users added
 * with add_cfs_user. The database path must be set before create() and first use, and the tests
 * compare whole records, so the token returned by insert has to be copied into the expected
 * record.
 */
#include "edit/repository.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "log/log.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

using namespace quillet;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

using quillet::testing::raw_column;
using quillet::testing::raw_exec;

// Exclusive upper bound of a token, so valid ones run from 0 to 4294967295. The shift is done in
// 64 bits because a 32-bit int cannot hold the result.
const std::int64_t kTokenLimit = std::int64_t{1} << 32;

// A record with the values the tests do not care about filled in.
EditRecord record(const std::string& local_path, const std::string& fs_path,
                  std::int64_t local_user_id, FileStatus status = FileStatus::none) {
    // The token keeps its default here, so a test that compares whole records must first assign
    // the one insert returns.
    EditRecord r;
    r.local_path = local_path;
    r.fs_path = fs_path;
    r.mtime = 1;
    r.checksum = "c";
    r.status = status;
    r.local_user_id = local_user_id;
    return r;
}

// Each test gets a new database file and its own log folder.
class Repository : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init(log::DEBUG, {.folder = (dir_ / "logs").string(), .capture_stderr = false});
        db::reset_for_tests((dir_ / DBNAME).string());
        db::create();
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the database is reset while its folder still
        // exists and the log is still up.
        db::reset_for_tests();
        log::shutdown();
    }

    TempDir dir_;
    // Initialised with the fixture object, hence before SetUp chooses the file; the tests rely on
    // this repository working on the path set afterwards.
    EditRepository repo{db::process_database()};
};

}  // namespace

TEST_F(Repository, InsertStoresTheNineValuesAndReturnsTheNewToken) {
    const EditRecord r{.local_path = "/tmp/q/a.docx",
                       .fs_path = "/Shared/a.docx",
                       .mtime = 1234,
                       .checksum = "abc",
                       .status = FileStatus::locked,
                       .page_refresh = PageRefresh::required,
                       .lock_token = "lock-1",
                       .local_user_id = 3,
                       .token = 77};
    // The record passed in carries token 77, but the lookup below is compared with the returned
    // token: insert picks its own and ignores the caller's.
    const auto token = repo.insert(r);
    ASSERT_GE(token, 0);
    ASSERT_LT(token, kTokenLimit);
    EditRecord expected = r;
    expected.token = token;
    EXPECT_EQ(repo.find("/tmp/q/a.docx", 3), expected);
    // The row holds the texts the page and earlier releases read, and the token handed out.
    EXPECT_EQ(raw_column("SELECT status || '|' || fs_refresh || '|' || lock_token || '|' || "
                         "local_file_token FROM fsfile"),
              (std::vector<std::string>{"locked|required|lock-1|" + std::to_string(token)}));
    // Numbers are stored as integers.
    EXPECT_EQ(raw_column("SELECT typeof(mtime) || typeof(local_user_id) || "
                         "typeof(local_file_token) FROM fsfile"),
              (std::vector<std::string>{"integerintegerinteger"}));
}

TEST_F(Repository, ARecordAtItsDefaultsIsStoredWithEmptyTextsWithoutLookingAtTheCopy) {
    // The local copy does not exist: nothing is read from disk, the record is stored as given.
    EditRecord r;
    r.local_path = (dir_ / "missing.txt").string();
    r.fs_path = "/missing.txt";
    r.local_user_id = 4;
    r.token = repo.insert(r);
    EXPECT_EQ(repo.find(r.local_path, 4), r);
    // Expects mtime 0 and then four separators with nothing between them. In SQL, joining with a
    // NULL gives NULL, so this also proves that the unset texts are stored as empty strings.
    EXPECT_EQ(raw_column("SELECT mtime || '|' || checksum || '|' || status || '|' || fs_refresh "
                         "|| '|' || lock_token FROM fsfile"),
              (std::vector<std::string>{"0||||"}));
}

// Were tokens drawn evenly from the range, 64 draws would all miss the upper half with a chance of
// 1 in 2^64, and a repeat among them would be about 1 in 2 million, so neither check should fail
// by chance.
TEST_F(Repository, TokensUseAllThirtyTwoBits) {
    std::set<FileToken> tokens;
    bool high_bit = false;
    for (int i = 0; i < 64; ++i) {
        const auto t = repo.insert(record("/p/" + std::to_string(i), "/f", 1));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kTokenLimit);
        // 2^31 is the smallest value with the top bit set. Squeezed through a signed 32-bit
        // integer it would turn negative, which the lower bound check above catches.
        high_bit = high_bit || t >= (std::int64_t{1} << 31);
        tokens.insert(t);
    }
    EXPECT_EQ(tokens.size(), 64u);
    EXPECT_TRUE(high_bit);
}

TEST_F(Repository, SaveOverwritesEverythingButTheToken) {
    const std::string path = "/tmp/q/doc.txt";
    EditRecord mine = record(path, "/doc.txt", 1, FileStatus::downloaded);
    mine.mtime = 10;
    mine.checksum = "old";
    mine.token = repo.insert(mine);
    // Same path, other user: a save that matched rows by path alone would overwrite this one too.
    EditRecord theirs = mine;
    theirs.local_user_id = 2;
    theirs.token = repo.insert(theirs);

    EditRecord moved = mine;
    moved.fs_path = "/moved.txt";
    moved.mtime = 20;
    moved.checksum = "new";
    moved.status = FileStatus::locked_uploaded;
    moved.page_refresh = PageRefresh::required;
    moved.lock_token = "lk";
    // Flipping the lowest bit gives a value that surely differs from the stored token and stays in
    // range, as 6 becomes 7.
    moved.token = mine.token ^ 1;  // a token the save must not write
    repo.save(moved);
    EditRecord expected = moved;
    expected.token = mine.token;
    EXPECT_EQ(repo.find(path, 1), expected);

    // Empty values are written as well, not skipped.
    EditRecord cleared = expected;
    cleared.mtime = 0;
    cleared.checksum = "";
    cleared.status = FileStatus::none;
    cleared.page_refresh = PageRefresh::none;
    cleared.lock_token = "";
    repo.save(cleared);
    EXPECT_EQ(repo.find(path, 1), cleared);

    // The row of the same path under another user is untouched.
    EXPECT_EQ(repo.find(path, 2), theirs);
}

TEST_F(Repository, RemoveAndListFiles) {
    repo.insert(record("/p/a", "/a", 1));
    repo.insert(record("/p/b", "/b", 1));
    repo.insert(record("/p/a", "/a", 2));
    std::vector<std::string> order;
    for (const auto& r : repo.all())
        order.push_back(r.local_path + "#" + std::to_string(r.local_user_id));
    // Insertion order, not path order, which would put the two /p/a rows side by side.
    EXPECT_EQ(order, (std::vector<std::string>{"/p/a#1", "/p/b#1", "/p/a#2"}));

    repo.remove("/p/a", 1);
    EXPECT_EQ(repo.find("/p/a", 1), std::nullopt);
    EXPECT_TRUE(repo.find("/p/a", 2));
    EXPECT_EQ(repo.all().size(), 2u);
}

TEST_F(Repository, IsLockedOnServerOnlyForLockedRowsWithExactUrlAndPath) {
    // The file row holds only this id; the server URL is matched through the user it belongs to.
    const auto ann = *db::add_cfs_user("ann", "https://a.example", "d1");
    struct Case {
        FileStatus status;
        bool locked;
    };
    const Case statuses[] = {
        {FileStatus::none, false},
        {FileStatus::downloaded, false},
        {FileStatus::uploaded, false},
        {FileStatus::locked, true},
        {FileStatus::unlocked, false},
        {FileStatus::locked_uploaded, true},
        {FileStatus::unlocked_uploaded, false},
        {FileStatus::pending_delete, false},
    };
    for (const auto& c : statuses) {
        repo.insert(record("/p/a", "/Docs/a.txt", ann, c.status));
        EXPECT_EQ(repo.is_locked_on_server("https://a.example", "/Docs/a.txt"), c.locked)
            << to_text(c.status);
        // Each pass needs an empty table: a locked row left behind would make the following
        // unlocked case report a lock.
        repo.remove("/p/a", ann);
    }
    repo.insert(record("/p/a", "/Docs/a.txt", ann, FileStatus::locked));
    EXPECT_TRUE(repo.is_locked_on_server("https://a.example", "/Docs/a.txt"));
    EXPECT_FALSE(repo.is_locked_on_server("https://b.example", "/Docs/a.txt"));
    // Host and path are compared exactly, including case, and as whole strings: the last path
    // below is a mere prefix of the stored one.
    EXPECT_FALSE(repo.is_locked_on_server("https://A.example", "/Docs/a.txt"));
    EXPECT_FALSE(repo.is_locked_on_server("https://a.example", "/docs/a.txt"));
    EXPECT_FALSE(repo.is_locked_on_server("https://a.example", "/Docs/a.tx"));
    // A row whose user is gone matches no URL.
    repo.insert(record("/p/b", "/Docs/b.txt", 99, FileStatus::locked));
    EXPECT_FALSE(repo.is_locked_on_server("https://a.example", "/Docs/b.txt"));
}

TEST_F(Repository, IsLockedOnServerCanLeaveOneUsersRowsOut) {
    const auto ann = *db::add_cfs_user("ann", "https://a.example", "d1");
    const auto ben = *db::add_cfs_user("ben", "https://a.example", "d2");
    repo.insert(record("/p/a", "/Docs/a.txt", ann, FileStatus::locked));
    EXPECT_TRUE(repo.is_locked_on_server("https://a.example", "/Docs/a.txt", std::nullopt));
    // Ben has no row yet, so leaving him out hides nothing and Ann's lock still counts.
    EXPECT_TRUE(repo.is_locked_on_server("https://a.example", "/Docs/a.txt", ben));
    EXPECT_FALSE(repo.is_locked_on_server("https://a.example", "/Docs/a.txt", ann));
    // Both hold it: leaving one out still finds the other.
    repo.insert(record("/p/b", "/Docs/a.txt", ben, FileStatus::locked_uploaded));
    EXPECT_TRUE(repo.is_locked_on_server("https://a.example", "/Docs/a.txt", ann));
}

TEST_F(Repository, LiveRecordsAreTheUsersRowsOfTheFileBeforePendingDeleteNewestFirst) {
    const auto ann = *db::add_cfs_user("ann", "https://a.example", "d1");
    // The same name on another server is a separate user with its own id, which row /p/3 below
    // uses.
    const auto ann_b = *db::add_cfs_user("ann", "https://b.example", "d2");
    const auto ben = *db::add_cfs_user("ben", "https://a.example", "d3");
    struct Case {
        FileStatus status;
        bool live;
    };
    const Case statuses[] = {
        {FileStatus::none, true},
        {FileStatus::downloaded, true},
        {FileStatus::uploaded, true},
        {FileStatus::locked, true},
        {FileStatus::unlocked, true},
        {FileStatus::locked_uploaded, true},
        {FileStatus::unlocked_uploaded, true},
        {FileStatus::pending_delete, false},
    };
    for (const auto& c : statuses) {
        EditRecord r = record("/p/a", "/Docs/a.txt", ann, c.status);
        r.token = repo.insert(r);
        const auto rows = repo.live_records("https://a.example", "/Docs/a.txt", ann);
        EXPECT_EQ(rows, c.live ? std::vector<EditRecord>{r} : std::vector<EditRecord>{})
            << to_text(c.status);
        repo.remove("/p/a", ann);
    }

    // Other users, other servers, other paths and other cases do not count; the newest row
    // comes first.
    EditRecord older = record("/p/1", "/Docs/a.txt", ann, FileStatus::locked);
    older.token = repo.insert(older);
    repo.insert(record("/p/2", "/Docs/a.txt", ben, FileStatus::downloaded));
    repo.insert(record("/p/3", "/Docs/a.txt", ann_b, FileStatus::downloaded));
    repo.insert(record("/p/4", "/docs/a.txt", ann, FileStatus::downloaded));
    repo.insert(record("/p/5", "/Docs/a.txt", ann, FileStatus::pending_delete));
    EditRecord newer = record("/p/6", "/Docs/a.txt", ann, FileStatus::downloaded);
    newer.token = repo.insert(newer);
    // Of the six rows, /p/2 fails on the user, /p/3 on the other server's user, /p/4 on case and
    // /p/5 on status. That leaves /p/6, inserted last, ahead of /p/1.
    EXPECT_EQ(repo.live_records("https://a.example", "/Docs/a.txt", ann),
              (std::vector<EditRecord>{newer, older}));
    // The user's id decides only together with the server URL of that user's row.
    EXPECT_TRUE(repo.live_records("https://b.example", "/Docs/a.txt", ann).empty());
    EXPECT_TRUE(repo.live_records("https://A.example", "/Docs/a.txt", ann).empty());
}

TEST_F(Repository, ConstraintFailureIsAnIntegrityErrorPassedUnchanged) {
    // A trigger that refuses every new file row stands in for any violated constraint.
    raw_exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON fsfile BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
        repo.insert(record("/p/a", "/a", 1));
        ADD_FAILURE() << "no error";
    } catch (const db::IntegrityError& e) {
        // SQLite may report an extended code whose low byte is the primary one: a trigger's abort
        // is 1811, and 1811 & 0xff is 19, SQLITE_CONSTRAINT.
        EXPECT_EQ(e.code() & 0xff, SQLITE_CONSTRAINT);
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos);
    }
    EXPECT_TRUE(repo.all().empty());
}

// Uses no fixture because the damaged file must be in place before the database is first set up on
// that path.
TEST(RepositoryConnection, DamagedFileIsRaisedAsAnOperationalError) {
    TempDir dir;
    const auto path = dir / DBNAME;
    write_file(path, std::string(4096, 'x'));  // not a database
    db::reset_for_tests(path.string());
    // Must not throw on the damaged file; the error is expected only from the repository calls
    // below.
    db::create();
    EditRepository repo(db::process_database());
    EXPECT_THROW(repo.all(), db::OperationalError);
    EXPECT_THROW(repo.insert(record("/p/a", "/a", 1)), db::OperationalError);
    // The failed calls must leave the file byte for byte as it was, not replace it with a fresh
    // database.
    EXPECT_EQ(read_file(path), std::string(4096, 'x'));
    db::reset_for_tests();
}

TEST_F(Repository, ManyThreadsShareTheConnection) {
    constexpr int kThreads = 4;
    constexpr int kFiles = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own user id and path prefix, so rows never collide and only the
        // shared repository is contended. The loop variable t is captured by value because it
        // changes while threads run.
        threads.emplace_back([this, t, &failures] {
            try {
                for (int i = 0; i < kFiles; ++i) {
                    const std::string path = "/p/" + std::to_string(t) + "/" + std::to_string(i);
                    EditRecord r = record(path, "/f", t, FileStatus::downloaded);
                    r.mtime = i;
                    const auto token = repo.insert(r);
                    r.mtime = i + 1;
                    r.checksum = "c2";
                    r.status = FileStatus::locked;
                    repo.save(r);
                    const auto row = repo.find(path, t);
                    // r is never given the token, so this also checks that save leaves the stored
                    // one alone.
                    if (!row || row->token != token || row->mtime != i + 1) ++failures;
                    if (repo.all().empty()) ++failures;
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole process, so it is
                // counted and reported here instead.
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    // Joining first makes the failure count final and keeps the captured locals alive for as long
    // as the threads use them.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads with 15 files each must leave 60 rows, none lost or doubled.
    EXPECT_EQ(repo.all().size(), static_cast<std::size_t>(kThreads * kFiles));
}
