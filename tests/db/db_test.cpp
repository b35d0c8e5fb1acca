/*
 * Exercises the db functions against real SQLite files in temporary folders, checking what they
 * return and log and, through raw SQL, the schema and rows they leave behind. The functions share
 * one open connection, so a test must point it at a path with reset_for_tests and call create
 * before it stores anything. The fixture does both around its tests, while the tests without it do
 * so themselves and reset again at the end. Locking is tested with a second connection to the same
 * file, and in one case with a layer under SQLite that reports refused locks to the waiting test
 * thread.
 */
#include "db/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "const/client_const.hpp"
#include "const/version.hpp"
#include "log/log.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

using quillet::testing::raw_column;
using quillet::testing::raw_exec;

// Each test gets a new database file and its own log folder.
class Db : public ::testing::Test {
  protected:
    // The log comes first so that messages from opening and creating the database land in this
    // test's folder. The reset must precede create, because an already open connection would be
    // kept and its old file used.
    void SetUp() override {
        log::init(log::DEBUG, {.folder = (dir_ / "logs").string(), .capture_stderr = false});
        db::reset_for_tests(db_path());
        db::create();
    }
    // Runs before dir_ is destroyed, so the connection and the log are given up while their folder
    // still exists.
    void TearDown() override {
        db::reset_for_tests();
        log::shutdown();
    }
    std::string db_path() const { return (dir_ / DBNAME).string(); }
    // Reads the whole file anew on each call, so it holds everything logged since SetUp. A text
    // that an earlier step also logged would match too, hence the distinct names in tests that
    // check several messages.
    std::string log_text() const { return read_file(dir_ / "logs" / LOG_ERROR_FNAME); }
    bool logged(const std::string& text) const {
        return log_text().find(text) != std::string::npos;
    }

    TempDir dir_;
};

}  // namespace

// ---- Schema ----

TEST_F(Db, CreateMakesTheFiveTablesWithTheirColumnsInOrder) {
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"user", "storage_type,username,fs_url,access_token,details,local_user_id"},
        {"fsfile",
         "local_path,fs_path,mtime,checksum,status,fs_refresh,lock_token,local_user_id,"
         "local_file_token"},
        {"domains", "revision,signature,subject,origin"},
        {"cookies", "cookies,local_user_id"},
        {"objects", "value,name,version"},
    };
    for (const auto& [table, columns] : tables) {
        std::string joined;
        for (const auto& c : raw_column("SELECT name FROM pragma_table_info('" + table + "')"))
            joined += (joined.empty() ? "" : ",") + c;
        EXPECT_EQ(joined, columns) << table;
    }
    // Primary keys: ids of users are never reused, domains and objects replace by key.
    EXPECT_EQ(raw_column("SELECT name FROM pragma_table_info('objects') WHERE pk > 0 ORDER BY pk"),
              (std::vector<std::string>{"name", "version"}));
    // pk is 0 for a column outside the primary key and otherwise its position in the key, counted
    // from 1. Here origin alone is the key, whereas objects needs name and version together.
    EXPECT_EQ(raw_column("SELECT name FROM pragma_table_info('domains') WHERE pk > 0"),
              (std::vector<std::string>{"origin"}));
    // The column called table names the parent table; it is quoted because the word is an SQL
    // keyword. A single row means one foreign key on one column.
    EXPECT_EQ(raw_column("SELECT \"table\" FROM pragma_foreign_key_list('fsfile')"),
              (std::vector<std::string>{"user"}));
}

TEST_F(Db, SecondCreateAndAlterChangeNothing) {
    const auto user = db::add_cfs_user("ann", "https://a.example", "dev-1");
    ASSERT_TRUE(user);
    // The row points to the user just added, so it is valid whether or not foreign keys are
    // enforced. It would be lost if the second create or alter rebuilt the table empty.
    raw_exec(
        "INSERT INTO fsfile (local_path, fs_path, mtime, checksum, status, fs_refresh, "
        "lock_token, local_user_id, local_file_token) VALUES ('/tmp/x/a.txt', '/a.txt', 5, "
        "'sum', '', '', '', " +
        std::to_string(*user) + ", 7)");
    // sqlite_master keeps the text of the CREATE statements, so comparing it before and after
    // reveals any altered, added or dropped table.
    const auto schema = raw_column("SELECT sql FROM sqlite_master ORDER BY name");
    db::create();
    db::alter();
    EXPECT_EQ(raw_column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
    EXPECT_EQ(raw_column("SELECT count(*) FROM fsfile"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(db::get_uuid("ann", "https://a.example"), "dev-1");
}

TEST(DbConnection, OpensAtTheConfiguredPathForTheOwnerOnly) {
    quillet::testing::ScopedHome home;
    // A reset without a path makes the next open use the configured place under the home folder,
    // which the scoped home has redirected by now.
    db::reset_for_tests();
    db::create();
    const fs::path expected = home.dir().path() / "BrovalQuillet" / DBNAME;
    ASSERT_TRUE(fs::is_regular_file(expected));
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 means read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Later calls keep the open connection whatever path they name.
    TempDir other;
    // The path counts only when a connection is opened. With one open already, the same pointer
    // comes back and the other file is not even created.
    sqlite3* conn = db::get_conn((other / "other.db").string());
    EXPECT_EQ(conn, db::get_conn());
    EXPECT_FALSE(fs::exists(other / "other.db"));
    db::reset_for_tests();
}

TEST(DbConnection, DamagedFileIsSwallowedByCreateAndRaisedByEverythingElse) {
    TempDir dir;
    const auto path = dir / DBNAME;
    // SQLite does not read the header when it opens a file, so the damage shows at the first
    // statement. An empty file would not serve here, since SQLite takes that for a new database.
    write_file(path, std::string(4096, 'x'));  // not a database
    db::reset_for_tests(path.string());
    // Neither call reports the failure, so a caller learns of a damaged database only from the
    // first real lookup or write.
    EXPECT_NO_THROW(db::create());
    EXPECT_NO_THROW(db::alter());
    EXPECT_THROW(db::get_all_cfs_users(), db::OperationalError);
    EXPECT_THROW(db::add_cfs_user("ann", "https://a.example", "d"), db::OperationalError);
    EXPECT_THROW(db::delete_objects(), db::OperationalError);
    EXPECT_THROW(db::get_object("cert.txt"), db::OperationalError);
    // The bytes must be untouched: a damaged file is not replaced by a fresh database.
    EXPECT_EQ(read_file(path), std::string(4096, 'x'));
    db::reset_for_tests();
}

TEST_F(Db, ADatabaseLockedPastTheWaitRaisesAndCreateSwallowsIt) {
    // The service's connection waits seconds for a lock; shortened here, since the lock below is
    // held past any wait.
    sqlite3_busy_timeout(db::get_conn(), 20);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once rather than at the first write, and shuts out readers as
    // well as writers.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        db::add_domain(1, "sig", "{}", "https://a.example");
        ADD_FAILURE() << "no error while another connection holds the database";
    } catch (const db::OperationalError& e) {
        // The low byte of an extended result code is the primary code: SQLITE_BUSY_SNAPSHOT is
        // 517, and 517 & 0xff gives 5, SQLITE_BUSY. The mask makes the check hold for plain and
        // extended codes alike.
        EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
    }
    EXPECT_NO_THROW(db::create());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same connection must work again once the lock is gone, so the failed statement may not
    // leave it in an unusable state.
    EXPECT_NO_THROW(db::add_domain(1, "sig", "{}", "https://a.example"));
    EXPECT_TRUE(db::get_domain("https://a.example"));
}

TEST_F(Db, ConstraintFailureIsAnIntegrityErrorPassedUnchanged) {
    // A trigger that refuses every new domain row stands in for any violated constraint.
    raw_exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON domains BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    // A duplicate origin could not provoke this error, as add_domain replaces the row. Only the
    // specific type is caught, so any other exception escapes and fails the test.
    try {
        db::add_domain(1, "sig", "{}", "https://a.example");
        ADD_FAILURE() << "no error";
    } catch (const db::IntegrityError& e) {
        EXPECT_EQ(e.code() & 0xff, SQLITE_CONSTRAINT);
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos);
    }
    EXPECT_EQ(db::get_domain("https://a.example"), std::nullopt);
}

// ---- Users ----

TEST_F(Db, CfsUsersAreAddedAndLookedUpByNameAndUrl) {
    const auto id = db::add_cfs_user("ann", "https://a.example", "dev-1");
    ASSERT_TRUE(id);
    EXPECT_TRUE(logged("Row inserted for user: ann with row id: " + std::to_string(*id)));
    EXPECT_EQ(db::get_uuid("ann", "https://a.example"), "dev-1");
    EXPECT_EQ(db::get_cfs_local_user_id("ann", "https://a.example"), id);
    // For a CFS user the device id sits in the details column, and the access token stays unset
    // until it is updated.
    EXPECT_EQ(db::get_user_details(*id),
              (db::UserRow{"CFS", "ann", "https://a.example", std::nullopt, "dev-1", *id}));
    EXPECT_EQ(db::get_user_details(*id + 100), std::nullopt);
}

TEST_F(Db, UnknownUserLookupsWarn) {
    EXPECT_EQ(db::get_uuid("bob", "https://b.example"), std::nullopt);
    EXPECT_TRUE(logged("Column not found for user: bob and filestore: 'https://b.example'"))
        << log_text();
    // Uses another name than the lookup above, because a repeated one would find the first
    // lookup's warning in the log and pass without a new line.
    EXPECT_EQ(db::get_cfs_local_user_id("carl", "https://c.example"), std::nullopt);
    EXPECT_TRUE(logged("Column not found for user: carl and filestore: 'https://c.example'"));
    // An empty device id counts as not found.
    db::add_cfs_user("dora", "https://d.example", "");
    EXPECT_EQ(db::get_uuid("dora", "https://d.example"), std::nullopt);
}

// Name and URL are not unique in the table, so a second add is not refused. A caller that wants
// one row per user has to look it up before adding.
TEST_F(Db, SameUserTwiceGivesTwoRowsAndTheFirstAnswers) {
    const auto first = db::add_cfs_user("ann", "https://a.example", "dev-1");
    const auto second = db::add_cfs_user("ann", "https://a.example", "dev-2");
    EXPECT_EQ(first, second);  // the lookup after the insert finds the first row
    EXPECT_EQ(db::get_all_cfs_users().size(), 2u);
    EXPECT_EQ(db::get_uuid("ann", "https://a.example"), "dev-1");
    EXPECT_EQ(db::get_cfs_local_user_id("ann", "https://a.example"), first);
}

TEST_F(Db, InsertWhoseRowCannotBeFoundIsLoggedAndAnswersNone) {
    // A trigger that takes every new user row away again before the lookup.
    raw_exec(
        "CREATE TRIGGER vanish AFTER INSERT ON user BEGIN "
        "DELETE FROM user WHERE local_user_id = NEW.local_user_id; END");
    // The insert itself succeeds, so nothing is thrown; only the empty lookup afterwards tells
    // that the row is gone. A caller must therefore check the result as well as catch errors.
    EXPECT_EQ(db::add_cfs_user("ann", "https://a.example", "dev-1"), std::nullopt);
    EXPECT_TRUE(logged("Row inserted for user: ann with row id: None"));
    EXPECT_TRUE(logged("Row not added for user: ann and filestore: 'https://a.example'"));
}

TEST_F(Db, UsersByDeviceId) {
    const auto ann = *db::add_cfs_user("ann", "https://a.example", "dev-1");
    db::add_cfs_user("bob", "https://b.example", "dev-2");
    EXPECT_EQ(db::get_user_with_device_id("dev-1"),
              (db::DeviceUser{"ann", "https://a.example", std::nullopt}));
    // An unknown device gives a default DeviceUser, not an empty optional as get_user_details
    // does, so callers have to test its fields.
    EXPECT_EQ(db::get_user_with_device_id("nope"), db::DeviceUser{});

    // The token comes first and the device id second. Both are strings, so swapped arguments would
    // still compile.
    db::update_user_with_device_id("enc-token", "dev-1");
    EXPECT_EQ(db::get_user_with_device_id("dev-1"),
              (db::DeviceUser{"ann", "https://a.example", "enc-token"}));
    EXPECT_EQ(db::get_user_details(ann)->access_token, "enc-token");
    EXPECT_EQ(db::get_user_with_device_id("dev-2").access_token, std::nullopt);

    const auto users = db::get_all_cfs_users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].username, "ann");
    EXPECT_EQ(users[1].username, "bob");

    db::delete_user("ann", "https://a.example");
    EXPECT_EQ(db::get_user_details(ann), std::nullopt);
    EXPECT_EQ(db::get_all_cfs_users().size(), 1u);
}

TEST_F(Db, StoreUsersPackTheirUrlAndDetails) {
    const auto id = db::add_sc_user("ann", "https://a.example", "https://store.example", "st-9",
                                    "Shop", std::string("tok"));
    ASSERT_TRUE(id);
    EXPECT_EQ(db::get_sc_local_user_id("ann", "https://store.example", "st-9"), id);
    EXPECT_EQ(db::get_sc_user(*id),
              (db::ScUser{"https://store.example", "st-9", "Shop", "https://a.example"}));
    const auto row = *db::get_user_details(*id);
    EXPECT_EQ(row.storage_type, "SC");
    // The store id and the URL share one column, joined by @; get_sc_user above gives them back as
    // separate fields.
    EXPECT_EQ(row.fs_url, "st-9@https://store.example");
    EXPECT_EQ(row.access_token, "tok");

    db::update_ecc_token("ann", "https://store.example", "st-9", std::string("tok2"));
    EXPECT_EQ(db::get_user_details(*id)->access_token, "tok2");

    // Only store users are listed for that kind, and CFS rows are not store rows.
    EXPECT_EQ(db::get_all_cfs_users("SC").size(), 1u);
    EXPECT_TRUE(db::get_all_cfs_users().empty());
    const auto cfs = *db::add_cfs_user("bob", "https://b.example", "dev");
    // A row of the wrong kind throws, while an id with no row at all gives an empty optional; the
    // two cases need different handling by the caller.
    EXPECT_THROW(db::get_sc_user(cfs), std::invalid_argument);
    EXPECT_EQ(db::get_sc_user(cfs + 100), std::nullopt);
}

// ---- Domains, cookies, objects ----

TEST_F(Db, DomainsAreReplacedByOrigin) {
    EXPECT_EQ(db::get_domain("https://a.example"), std::nullopt);
    db::add_domain(1, "sig-1", "{\"a\": 1}", "https://a.example");
    db::add_domain(2, "sig-2", "{\"a\": 2}", "https://a.example");
    // A second origin shows that replacing and deleting touch only the row with the given key.
    db::add_domain(1, "sig-b", "{}", "https://b.example");
    EXPECT_EQ(db::get_domain("https://a.example"),
              (db::DomainRow{2, "sig-2", "{\"a\": 2}", "https://a.example"}));
    db::delete_domain("https://a.example");
    EXPECT_EQ(db::get_domain("https://a.example"), std::nullopt);
    EXPECT_TRUE(db::get_domain("https://b.example"));
}

TEST_F(Db, CookiesAreOneBlobPerUserReplacedOnEachSet) {
    EXPECT_EQ(db::get_cookies(1), std::nullopt);
    db::set_cookies(1, "{\"a\": \"1\"}");
    // The escapes are the UTF-8 bytes of an accented word, which must come back unchanged. No user
    // rows exist in this test, so storing cookies does not depend on one.
    db::set_cookies(1, "{\"s\": \"\xc3\xa9t\xc3\xa9\"}");
    db::set_cookies(2, "{}");
    EXPECT_EQ(db::get_cookies(1), "{\"s\": \"\xc3\xa9t\xc3\xa9\"}");
    EXPECT_EQ(db::get_cookies(2), "{}");
    // typeof looks at the stored value, not at the declared column type. The single result also
    // proves that the second set replaced the first row instead of adding another.
    EXPECT_EQ(raw_column("SELECT typeof(cookies) FROM cookies WHERE local_user_id = 1"),
              (std::vector<std::string>{"blob"}));
    db::delete_cookies(1);
    EXPECT_EQ(db::get_cookies(1), std::nullopt);
    EXPECT_EQ(db::get_cookies(2), "{}");
}

TEST_F(Db, ObjectsOfOtherVersionsAreInvisibleAndDeleted) {
    EXPECT_EQ(db::get_object("cert.txt"), std::nullopt);
    db::set_object("cert.txt", "md5-a");
    db::set_object("cert.txt", "md5-b");
    EXPECT_EQ(db::get_object("cert.txt"), "md5-b");
    // A value written by an earlier version of the program.
    raw_exec("INSERT INTO objects (value, name, version) VALUES ('old', 'pkey.txt', '1.0.0')");
    // This does not clash with the current cert.txt row, because the key is name and version
    // together. It relies on VERSION being something other than 1.0.0.
    raw_exec("INSERT INTO objects (value, name, version) VALUES ('old', 'cert.txt', '1.0.0')");
    EXPECT_EQ(db::get_object("pkey.txt"), std::nullopt);
    EXPECT_EQ(db::get_object("cert.txt"), "md5-b");

    // Removes the rows of other versions and keeps the current one, so of the three rows only the
    // current cert.txt is left.
    db::delete_objects();
    EXPECT_EQ(raw_column("SELECT version || ':' || name FROM objects"),
              (std::vector<std::string>{std::string(VERSION) + ":cert.txt"}));
}

// ---- Concurrency ----

namespace {

// A layer over the system's file layer that tells when a lock request of a connection opened
// through it is refused because another connection holds the file (SQLITE_BUSY): the moment a
// statement starts to wait. It is the default layer while it lives; the service's connection is
// opened anew through it, and closed before it goes.
class BusyWatch {
  public:
    // Copies the default layer and overrides only what differs, so the remaining calls go to the
    // system's own functions. Registering with 1 makes the copy the default, and this precedes the
    // reset so that whichever later call opens the connection goes through it.
    explicit BusyWatch(const std::string& db_path) : real_(sqlite3_vfs_find(nullptr)) {
        vfs_ = *real_;
        vfs_.zName = "busy-watch";
        // SQLite allocates this many bytes per open file, enough for the wrapper and, right behind
        // it, the real layer's own file object.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &BusyWatch::open;
        sqlite3_vfs_register(&vfs_, 1);
        db::reset_for_tests(db_path);
    }
    // The connection has to close first, since its open files still call into this object.
    // Registering the real layer again only makes it the default once more. The reset names no
    // path, so a test that continues must set its own path before using db again.
    ~BusyWatch() {
        db::reset_for_tests();
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    // SQLite holds the address of vfs_, and pAppData points to this object, so a copy would refer
    // to the wrong instance.
    BusyWatch(const BusyWatch&) = delete;
    BusyWatch& operator=(const BusyWatch&) = delete;

    // The name of the layer underneath, for connections that are not to be watched.
    const char* real_name() const { return real_->zName; }

    // Waits until a lock request was refused; false when none was within a minute (a limit that
    // only bounds a failing test).
    bool wait_refused() {
        std::unique_lock lk(m_);
        // The condition is tested before sleeping, so a refusal that came earlier is not missed.
        // The flag is not cleared, so each new wait needs a new BusyWatch.
        return cv_.wait_for(lk, std::chrono::minutes(1), [this] { return refused_; });
    }

  private:
    struct File {
        // Must stay the first member: SQLite passes a pointer to base, and the casts below treat
        // it as a pointer to the whole File.
        sqlite3_file base;
        sqlite3_file* real;
        BusyWatch* watch;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real(f)->pMethods; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
        auto* watch = static_cast<BusyWatch*>(vfs->pAppData);
        auto* file = reinterpret_cast<File*>(f);
        // The real file object starts just past this struct, in the extra space asked for through
        // szOsFile. With 8-byte pointers File takes 24 bytes, so it begins at offset 24.
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->watch = watch;
        // Null until the real open has set its methods, so that SQLite does not try to close a
        // file that was never opened.
        file->base.pMethods = nullptr;
        // Passes real_ rather than the copy, because the copy's pAppData now points to the
        // BusyWatch and not to what the real layer keeps there.
        const int rc = watch->real_->xOpen(watch->real_, name, file->real, flags, out);
        // SQLite closes a file whose methods are set, even after a failed open.
        if (file->real->pMethods) file->base.pMethods = &methods;
        return rc;
    }

    // Runs on the thread that executes the statement, while the test thread waits, hence the
    // mutex. The result goes back unchanged, so SQLite's own waiting and retrying proceeds as
    // usual; repeated refusals merely set the flag again.
    static int lock(sqlite3_file* f, int level) {
        const int rc = real_methods(f)->xLock(real(f), level);
        if (rc == SQLITE_BUSY) {
            BusyWatch* watch = reinterpret_cast<File*>(f)->watch;
            std::lock_guard g(watch->m_);
            watch->refused_ = true;
            watch->cv_.notify_all();
        }
        return rc;
    }

    // Version 1: neither shared memory (the database keeps its rollback journal) nor mapping.
    static constexpr sqlite3_io_methods methods = {
        1,
        [](sqlite3_file* f) { return real_methods(f)->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            // The entries fill sqlite3_io_methods by position, so their order must not change. The
            // lambdas capture nothing and so convert to plain function pointers. The null entries
            // at the end belong to later versions of the struct, which SQLite does not consult for
            // version 1.
            return real_methods(f)->xRead(real(f), b, n, o);
        },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return real_methods(f)->xWrite(real(f), b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
            return real_methods(f)->xTruncate(real(f), size);
        },
        [](sqlite3_file* f, int flags) { return real_methods(f)->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) {
            return real_methods(f)->xFileSize(real(f), size);
        },
        &BusyWatch::lock,
        [](sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real(f), level); },
        [](sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) {
            return real_methods(f)->xFileControl(real(f), op, arg);
        },
        [](sqlite3_file* f) { return real_methods(f)->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real(f)); },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };

    // Belongs to SQLite and is only borrowed; it must be set before the constructor copies it.
    sqlite3_vfs* real_;
    sqlite3_vfs vfs_{};
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_.
    bool refused_ = false;
};

struct ConnCloser {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};

}  // namespace

TEST_F(Db, AStatementWaitsForALockAnotherProgramHoldsBriefly) {
    // What another program keeps open in a transaction of its own while the service writes.
    const struct {
        const char* what;
        // The write takes the reserved lock at once, so the service is refused that same lock. The
        // read keeps a shared lock, which lets the service reserve the file but refuses the
        // exclusive lock it needs to commit.
        const char* hold;
    } cases[] = {
        {"a write", "BEGIN IMMEDIATE; INSERT INTO objects VALUES ('v', 'held', '0')"},
        {"a read", "BEGIN; SELECT count(*) FROM domains"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new watch per case starts with the flag unset. It is declared before the other
        // connection and the thread, so it outlives both.
        BusyWatch watch(db_path());
        sqlite3* raw = nullptr;
        const int rc =
            sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READWRITE, watch.real_name());
        // Takes the handle before the result is checked, because SQLite usually hands out one even
        // when opening fails, and that must be closed too.
        const std::unique_ptr<sqlite3, ConnCloser> other(raw);
        ASSERT_EQ(rc, SQLITE_OK);
        // The other program waits in turn while the service's statement holds a lock between
        // its attempts.
        sqlite3_busy_timeout(other.get(), 60'000);
        ASSERT_EQ(sqlite3_exec(other.get(), c.hold, nullptr, nullptr, nullptr), SQLITE_OK);

        // Each case has its own origin, so the final lookup cannot be satisfied by the row of the
        // case before.
        const std::string origin = std::string("https://") + c.what + ".example";
        std::optional<std::string> error;
        std::thread service([&] {
            // An exception leaving a thread function would end the whole program, so it is turned
            // into text. The main thread reads that only after join, which makes a lock
            // unnecessary.
            try {
                db::add_domain(1, "sig", "{}", origin);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        // Released once the service's statement found the database locked.
        const bool refused = watch.wait_refused();
        // The commit must come before join, as the service thread is waiting for this very lock.
        // Results are stored and checked only after join: a fatal assertion in between would
        // return with the thread still joinable and end the program.
        const int released = sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
        service.join();
        EXPECT_TRUE(refused) << "the statement never met the other program's lock";
        EXPECT_EQ(released, SQLITE_OK);
        EXPECT_EQ(error, std::nullopt);
        EXPECT_TRUE(db::get_domain(origin));
    }
}

TEST_F(Db, ManyThreadsShareTheConnection) {
    constexpr int kThreads = 4;
    constexpr int kDomains = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; failures can be a
        // reference, since all threads are joined before it goes out of scope.
        threads.emplace_back([t, &failures] {
            try {
                const auto uid = db::add_cfs_user("u" + std::to_string(t), "https://x.example",
                                                  "dev-" + std::to_string(t));
                if (!uid) {
                    ++failures;
                    return;
                }
                for (int i = 0; i < kDomains; ++i) {
                    const std::string origin =
                        "https://" + std::to_string(t) + "-" + std::to_string(i) + ".example";
                    db::add_domain(i, "sig", "{}", origin);
                    db::add_domain(i + 1, "sig2", "{}", origin);
                    const auto row = db::get_domain(origin);
                    // The second add must have replaced the first: for i = 0 the row holds
                    // revision 1 and sig2, not revision 0 and sig.
                    if (!row || row->revision != i + 1 || row->signature != "sig2") ++failures;
                    db::set_cookies(*uid, origin);
                    if (db::get_cookies(*uid) != origin) ++failures;
                    if (!db::get_user_details(*uid)) ++failures;
                }
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 15 origins each leave 60 rows, although 120 adds were made, since each
    // second add replaces a row.
    EXPECT_EQ(raw_column("SELECT count(*) FROM domains"),
              (std::vector<std::string>{std::to_string(kThreads * kDomains)}));
    EXPECT_EQ(db::get_all_cfs_users().size(), static_cast<std::size_t>(kThreads));
}
