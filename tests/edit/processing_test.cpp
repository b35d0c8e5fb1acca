// The processing of edited files, pass by pass as the monitor loop runs them: against the fake file
// server over real TLS, the real file system in a temporary HOME, real SQLite, the keystore over
// an in-memory credential store, and the fake clock for every time rule. Which copies are open is
// told by a scripted open-file lister, except in the test that holds a copy open for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "const/path_const.hpp"
#include "dataguard/dataguard.hpp"
#include "db/db.hpp"
#include "edit/file_status.hpp"
#include "edit/quillet_file.hpp"
#include "edit/record.hpp"
#include "edit/store.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "support/edit_fixture.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace quillet {
// Statuses and refresh flags by their stored texts, and pass outcomes by name, in failure
// messages (this file only).
[[maybe_unused]] static void PrintTo(FileStatus status, std::ostream* os) {
    *os << '"' << to_text(status) << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of the types they print, not in the unnamed one below. Being static they stay private
// to this translation unit, and the attribute silences the warning when no assertion happens to
// print the type.
[[maybe_unused]] static void PrintTo(PageRefresh refresh, std::ostream* os) {
    *os << '"' << to_text(refresh) << '"';
}
[[maybe_unused]] static void PrintTo(PassOutcome outcome, std::ostream* os) {
    // The switch has no default label, so a compiler that checks enum switches can point out an
    // enumerator added later. A value outside the list leaves the switch and is printed as a
    // number by the last statement.
    switch (outcome) {
        case PassOutcome::skipped:
            *os << "skipped";
            return;
        case PassOutcome::kept:
            *os << "kept";
            return;
        case PassOutcome::discarded:
            *os << "discarded";
            return;
        case PassOutcome::offline:
            *os << "offline";
            return;
    }
    *os << "PassOutcome(" << static_cast<int>(outcome) << ")";
}
}  // namespace quillet

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::FileStatus;
using quillet::PageRefresh;
using quillet::PassOutcome;
using quillet::QuilletFile;
using quillet::testing::read_file;
using quillet::testing::ScriptAction;
using quillet::testing::set_mtime;
using quillet::testing::varied_bytes;
using quillet::testing::write_file;

// The time of every downloaded copy, a while before the fake clock's start.
constexpr std::int64_t kT0 = 1'699'999'000;

// The order of statuses of a copy that is opened, saved, closed and then left alone. It is
// compared with Edit::statuses, which notes changes and not passes, so a status that lasts many
// passes still appears here once.
const std::vector<FileStatus> kUsualLife = {
    FileStatus::downloaded, FileStatus::locked, FileStatus::locked_uploaded,
    FileStatus::unlocked_uploaded, FileStatus::pending_delete};

// Tells which files are open as a test says.
class ScriptedLister : public quillet::OpenFileLister {
  public:
    // The paths are kept in a set, so opening the same copy twice still needs a single close. The
    // lock lets a listing come from another thread than the one that runs the test.
    void open(const fs::path& p) {
        std::lock_guard g(m_);
        open_.insert(p.string());
    }
    void close(const fs::path& p) {
        std::lock_guard g(m_);
        open_.erase(p.string());
    }
    // Reports one made-up process that holds every path in the set which the caller's filter
    // accepts. With nothing open the process is still returned, with an empty list of paths, so a
    // caller has to look at the paths and not at the number of processes.
    std::vector<quillet::ProcessOpenFiles> list_open_files(const PathFilter& keep) override {
        std::lock_guard g(m_);
        quillet::ProcessOpenFiles proc;
        proc.pid = 4242;
        for (const auto& p : open_)
            if (keep(p)) proc.paths.push_back(p);
        return {proc};
    }

  private:
    std::mutex m_;
    std::set<std::string> open_;
};

// One edited file of the store.
struct Edit {
    fs::path local;
    std::string fs_path;
    quillet::FileToken token = 0;
    // Shared with the store, so the test can still read the status and record of the file after it
    // was discarded and has left the monitored set.
    std::shared_ptr<QuilletFile> file;
    std::vector<FileStatus> statuses;  // every status it had, in order
    // The copies made by the tests sit in folders of their own, so a missing folder tells that the
    // whole clean-up ran and not just the removal of the copy.
    fs::path folder() const { return local.parent_path(); }
};

// Drives the store by hand: a test changes the copy, the scripted lister or the server, and then
// calls pass(), which moves the fake clock and runs the file's processing once. No monitor thread
// runs, so whatever happened since the last look was done by that call and can be asserted right
// after it.
class ProcessingTest : public quillet::testing::EditFixture {
  protected:
    void SetUp() override {
        EditFixture::SetUp();
        auto& platform = quillet::Platform::instance();
        // Platform is one object for the whole process, so the lister and the timeout set here
        // would leak into the tests that follow unless TearDown put the defaults back.
        platform.set_lister(lister);
        platform.set_timeout(-1);  // list on every question
        make_store();
    }
    void TearDown() override {
        // The hook is a lambda that captures locals of a test by reference. A test that ends early
        // could leave it set, and it would then point to variables that no longer exist.
        services.on_upload_copy_block = {};
        auto& platform = quillet::Platform::instance();
        platform.set_lister(quillet::make_default_open_file_lister());
        platform.set_timeout(quillet::Platform::DEFAULT_TIMEOUT);
        EditFixture::TearDown();
    }

    // A downloaded copy at `local`, recorded for `user` and merged into the monitored set.
    Edit monitor(const fs::path& local, const std::string& fs_path, std::int64_t user) {
        Edit e;
        e.local = local;
        e.fs_path = fs_path;
        e.token = store->add_file(downloaded(local, fs_path, user));
        e.file = file_of(local);
        // Throws where a test would use ASSERT_TRUE, because the fatal assertions of GoogleTest
        // can be used only in functions that return void and this one returns the edit.
        if (!e.file) throw std::runtime_error("the edit was not monitored");
        // Puts the first status in place, so that pass() can compare with statuses.back() without
        // asking whether the vector is empty.
        e.statuses.push_back(e.file->status());
        return e;
    }
    // A downloaded copy with its note in a folder of its own, the same file on the server, and the
    // record registered with the store and merged into the monitored set.
    Edit edit(const std::string& name = "report.txt", const std::string& content = "version 1") {
        // The counter gives each call its own folder, E1, E2 and so on. Tests that loop over cases
        // reuse the name report.txt and still get a local path that no earlier case has touched.
        const fs::path local =
            fs::path(quillet::get_temp_folder()) / ("E" + std::to_string(++edits_)) / name;
        write_file(local, content);
        write_file(local.parent_path() / "README.txt", "This folder holds a file you are editing.");
        // Must follow the writes, which set the time to now, and come before monitor(), so that
        // the record starts with the same kT0 as the copy and the first pass sees no change.
        set_mtime(local, kT0);
        const std::string fs_path = "/docs/" + name;
        // The server starts with the same content as the copy, so a test can tell by the server's
        // content alone whether an upload took place.
        server->put_file(fs_path, content);
        return monitor(local, fs_path, uid);
    }

    // One monitor tick for the file, `seconds` after the previous one: the set is merged, then
    // the store runs the file's pass as the monitor loop does.
    PassOutcome pass(Edit& e, double seconds = 1) {
        // Time moves first, so `seconds` is the distance to the previous pass: pass(e, 7) after a
        // failure that asks for 8 seconds is still inside the pause, and a further pass(e, 1)
        // reaches its end.
        clock->advance(seconds);
        store->get_quillet_files();
        const PassOutcome out = store->run_pass(*e.file);
        // Notes the status as it stands at the end of the pass. Steps taken within one pass fold
        // into one entry: a pass that uploads and then locks adds locked_uploaded alone.
        if (e.statuses.back() != e.file->status()) e.statuses.push_back(e.file->status());
        return out;
    }
    // Ticks until the file is discarded, at most `limit` seconds; the seconds it took.
    std::optional<double> run_until_discarded(Edit& e, double limit, double step = 1) {
        // Moves the clock `step` seconds per pass and stops before the total would exceed `limit`.
        // With a limit of 12000 and a step of 1100 it makes at most ten passes, the last at 11000.
        // The result is the time at which the discarding pass ran, counted from the call.
        for (double t = step; t <= limit; t += step)
            if (pass(e, step) == PassOutcome::discarded) return t;
        // An empty result means the limit was reached with the file still there, which lets a
        // caller assert on the optional itself.
        return std::nullopt;
    }

    // The content goes first and the time second, since writing would overwrite the time. Seconds
    // and nanoseconds are given apart so that a test can place two saves within one whole second,
    // which is the unit the record keeps.
    void save(const Edit& e, const std::string& content, std::int64_t sec, long nsec = 0) {
        write_file(e.local, content);
        set_mtime(e.local, sec, nsec);
    }
    // The page's status poll of the file; whether it reported a change.
    bool poll(const Edit& e) {
        // Asking also clears the change flag, so a second poll without a new change gives false. A
        // token for which the store has no answer gives false as well.
        auto st = store->get_and_clear_webui_refresh_status(e.token);
        return st && st->modified;
    }
    // The stored record of the file (raises when there is none).
    quillet::EditRecord stored(const Edit& e, std::int64_t user) {
        return records.find(e.local.string(), user).value();
    }
    bool is_recorded(const fs::path& local, std::int64_t user) {
        return records.find(local.string(), user).has_value();
    }

    // Content and locks have separate addresses on the server: /docs/report.txt is uploaded to
    // /api/v1/fs-content/docs/report.txt and locked at /api/v1/fs/docs/report.txt. Requests can
    // therefore be counted and refused separately.
    std::string upload_path(const Edit& e) const { return "/api/v1/fs-content" + e.fs_path; }
    std::string lock_path(const Edit& e) const { return "/api/v1/fs" + e.fs_path; }
    std::size_t uploads(const Edit& e) const {
        return server->requests_to(upload_path(e), "POST").size();
    }
    // Locks, renewals and unlocks are POST requests to the same address, so this counts the three
    // together. A test that expects one lock and one unlock has to expect 2.
    std::size_t lock_requests(const Edit& e) const {
        return server->requests_to(lock_path(e), "POST").size();
    }
    // Where a rescued file of the user lands.
    fs::path rescued(const std::string& server_path) const {
        // Gives, for /docs/report.txt, the path alice@domain/docs/report.txt under the rescue
        // folder. The leading slash must be cut off, because joining a filesystem path with an
        // absolute one drops everything on the left.
        return fs::path(quillet::dataguard::get_move_failed_uploads_location()) /
               (std::string(kUser) + "@" + domain) / server_path.substr(1);
    }
    // Takes a list the caller has already fetched, because popups() empties the queue: fetching
    // again for a second count would find nothing.
    static int count(const std::vector<std::string>& v, const std::string& s) {
        return static_cast<int>(std::count(v.begin(), v.end(), s));
    }

    // Shared with the platform, which asks it during a pass while the test changes what is open in
    // between. The member is initialised before SetUp runs, so it exists when it is handed over.
    std::shared_ptr<ScriptedLister> lister = std::make_shared<ScriptedLister>();
    int edits_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Lifecycles

TEST_F(ProcessingTest, LifecyclesGoThroughTheirStatusesAndEndWhenThePageHasSeenThem) {
    struct Case {
        const char* what;
        bool open, save, page_polls;
        std::vector<FileStatus> statuses;
        bool removed;
    };
    // The four cases differ in what the user and the page do. A copy that was never opened stays
    // in downloaded for the whole run and is not removed, since the edit has not begun and so
    // cannot have ended.
    const Case cases[] = {
        {"open, save, close; the page polls", true, true, true, kUsualLife, true},
        {"open, save, close; the page never polls", true, true, false, kUsualLife, true},
        {"open and close without saving",
         true,
         false,
         true,
         {FileStatus::downloaded, FileStatus::locked, FileStatus::unlocked,
          FileStatus::pending_delete},
         true},
        {"never opened", false, false, true, {FileStatus::downloaded}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e = edit();
        const double start = clock->time();
        if (c.open) {
            lister->open(e.local);
            pass(e);
            const auto lock = server->lock_of(e.fs_path);
            ASSERT_TRUE(lock);
            // The token must agree in three places: on the server, in memory and in the database.
            // Without the stored one, a service that starts again could not release the lock it
            // had taken.
            EXPECT_EQ(lock->token, e.file->record().lock_token);
            EXPECT_EQ(stored(e, uid).lock_token, lock->token);
            EXPECT_EQ(e.file->page_refresh(), PageRefresh::required);
        }
        if (c.save) {
            save(e, "version 2", kT0 + 100);
            pass(e);
            EXPECT_EQ(server->file_content(e.fs_path), "version 2");
            const auto row = stored(e, uid);
            EXPECT_EQ(row.mtime, kT0 + 100);
            EXPECT_EQ(row.checksum, quillet::get_checksum(e.local.string()));
            // The pop-ups are read here for the first time in the case, so the exact list also
            // shows that taking the lock announced nothing.
            EXPECT_EQ(popups(), (std::vector<std::string>{"Saving to Broval", "Saved to Broval"}));
        }
        if (c.open) {
            lister->close(e.local);
            pass(e);
            EXPECT_FALSE(server->lock_of(e.fs_path));
            EXPECT_EQ(e.file->record().lock_token, "");
        }
        // Ten quiet seconds later the record is finished; the folder goes once the page has seen
        // the last change (or has not polled for half an hour).
        std::optional<double> removed_at;
        // Up to 480 passes of 5 seconds make 2400 seconds, well beyond the 1800 after which a file
        // is removed although no page has asked.
        for (int t = 0; t < 2400 && !removed_at; t += 5) {
            // Polls only once the file waits for deletion, so the refresh flag raised by the
            // earlier lock, save and unlock is still set and poll() reports it. The pass that
            // follows is then free to remove the copy.
            if (c.page_polls && e.file->status() == FileStatus::pending_delete) {
                EXPECT_TRUE(fs::exists(e.local));
                EXPECT_EQ(poll(e), c.open);
            }
            if (pass(e, 5) == PassOutcome::discarded) removed_at = clock->time();
        }
        EXPECT_EQ(e.statuses, c.statuses);
        EXPECT_EQ(removed_at.has_value(), c.removed);
        EXPECT_EQ(fs::exists(e.folder()), !c.removed);
        EXPECT_EQ(is_recorded(e.local, uid), !c.removed);
        if (removed_at && !c.page_polls) {
            // Without a poll the half hour has to pass, so the removal lies more than 1800 seconds
            // after the start. With polls, the next check wants it within a minute.
            EXPECT_GT(*removed_at, start + 1800);
        }
        if (removed_at && c.page_polls) {
            EXPECT_LT(*removed_at, start + 60);
        }
        // A copy nobody opens costs the server nothing: not a lock, nor an upload, nor a question
        // about its state.
        if (!c.open) {
            EXPECT_TRUE(server->requests().empty());
        }
        EXPECT_EQ(uploads(e), c.save ? 1u : 0u);
        EXPECT_EQ(server->file_content(e.fs_path), c.save ? "version 2" : "version 1");
        EXPECT_FALSE(fs::exists(quillet::dataguard::get_move_failed_uploads_location()));
        // The cases use the same server path and requests are counted by path, so the requests of
        // this case would otherwise be added to those of the next.
        server->clear_requests();
    }
}

TEST_F(ProcessingTest, OpenIsObservedThroughTheProcessListerWhileThisProcessHoldsTheCopy) {
    // Replaces the scripted lister with the default one, which has to find the descriptor opened
    // below in this very process. The timeout of -1 from SetUp still holds, so the second pass
    // lists again and notices that the descriptor was closed.
    quillet::Platform::instance().set_lister(quillet::make_default_open_file_lister());
    Edit e = edit();
    {
        const int fd = ::open(e.local.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        pass(e);
        ::close(fd);
    }
    // The descriptor is closed by now, but the status is what the last pass saw. It changes at the
    // next pass and not at the moment of closing.
    EXPECT_EQ(e.file->status(), FileStatus::locked);
    EXPECT_TRUE(server->lock_of(e.fs_path));
    pass(e);
    EXPECT_EQ(e.file->status(), FileStatus::unlocked);
    EXPECT_FALSE(server->lock_of(e.fs_path));
}

// With the hold watcher the service uses: every open of a copy by another program is seen,
// however short, and a save counts once its writer has closed the file or has been quiet for the
// settle time. Opens made by this test process count as another program's: only the service's own
// reads are told apart.
class WatchedProcessingTest : public ProcessingTest {
  protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        services.holds = &watcher;
        services.save_settle_time = quillet::SAVE_SETTLE_TIME;
    }
    // Built on the fake clock, so quiet time is measured by the seconds the passes add and not by
    // real waiting. Members of the base class are constructed first, so the clock already exists
    // when it is dereferenced here.
    quillet::HoldWatcher watcher{*clock};
};

// The scripted lister reports nothing as open in this test, so whatever makes the service lock the
// file has to come from the watcher.
TEST_F(WatchedProcessingTest, AnApplicationThatOpensSavesAndClosesBetweenTwoPassesIsSeen) {
    Edit e = edit();
    pass(e);
    EXPECT_EQ(e.file->status(), FileStatus::downloaded);
    // Open, save and close well within a second, between two passes.
    write_file(e.local, "version 2");
    pass(e);
    // One request so far, the lock. The application had already gone when the pass ran, so the
    // unlock is left to the next pass.
    EXPECT_EQ(lock_requests(e), 1u);
    EXPECT_EQ(server->file_content(e.fs_path), "version 2");
    pass(e);
    EXPECT_FALSE(server->lock_of(e.fs_path));
    // The save came before the lock could: in one pass it is uploaded, then the file locked.
    EXPECT_EQ(e.statuses,
              (std::vector<FileStatus>{FileStatus::downloaded, FileStatus::locked_uploaded,
                                       FileStatus::unlocked_uploaded}));
    // ... and the edit ends: the copy goes once the page has seen the change.
    for (int t = 0; t < 60 && e.file->status() != FileStatus::pending_delete; ++t) pass(e);
    EXPECT_TRUE(poll(e));
    // The poll above has told the page of the change, so the copy may go now. Sixty seconds is far
    // below the half hour that an unread change would keep it.
    EXPECT_TRUE(run_until_discarded(e, 60));
    EXPECT_FALSE(fs::exists(e.folder()));
}

TEST_F(WatchedProcessingTest, TheServicesOwnReadsOfTheCopyAreNoHold) {
    Edit e = edit();
    // A touch without new content, then a same-second change: the service copies and reads the
    // copy on its own several times.
    set_mtime(e.local, kT0 + 50);
    // The new time makes the service read the copy to compare its content. If that read counted as
    // a hold, the file would be locked on one of these passes; the checks below want no lock
    // request and an unchanged status.
    for (int i = 0; i < 3; ++i) pass(e, quillet::SAVE_SETTLE_TIME);
    // Exactly one line: the time is adopted once, and the later passes find the record and the
    // copy in agreement.
    EXPECT_EQ(lines_with("mtime updated to: " + std::to_string(kT0 + 50)), 1);
    EXPECT_EQ(lock_requests(e), 0u);
    EXPECT_EQ(e.file->status(), FileStatus::downloaded);
}

TEST_F(WatchedProcessingTest, OnlyFinishedSavesAreUploaded) {
    struct Case {
        const char* what;
        // With 0.05 the four passes together take 0.2 seconds. With 2.5 each gap is longer than an
        // ordinary tick but too short to count as quiet, so a new piece arrives before the
        // half-written file would be taken for a save.
        double between;  // seconds between the pieces of a save, one pass each
        bool close_at_end;
    };
    const Case cases[] = {
        {"streamed in pieces, then closed", 0.05, true},
        {"written in pieces 2.5 s apart by a writer that keeps the file open", 2.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e = edit();
        // The scripted lister holds the copy open for the whole case, so the file is locked and
        // the save is judged by the writer's behaviour and not by whether some program has the
        // copy open.
        lister->open(e.local);
        pass(e);
        std::string whole;
        {
            // O_TRUNC empties the copy before the first piece is written, so a partial state
            // exists from the start and must not reach the server.
            const int fd = ::open(e.local.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            for (int piece = 0; piece < 4; ++piece) {
                // The digit at the end makes the pieces differ, so an upload that lacked a piece
                // or had them in another order would not equal `whole`.
                const std::string part = varied_bytes(64 * 1024) + std::to_string(piece);
                ASSERT_EQ(::write(fd, part.data(), part.size()),
                          static_cast<ssize_t>(part.size()));
                whole += part;
                pass(e, c.between);
                EXPECT_EQ(uploads(e), 0u) << "piece " << piece;
            }
            // Closing the descriptor finishes the save at once, so a single ordinary pass is
            // enough. A writer that stays open gives no such sign, and the other branch has to let
            // the settle time run out.
            if (c.close_at_end) {
                ::close(fd);
                pass(e);
            } else {
                // Quiet for the settle time: the save counts while the file is still open.
                for (double t = 0; t < quillet::SAVE_SETTLE_TIME && uploads(e) == 0; t += 1)
                    pass(e, 1);
                ::close(fd);
            }
        }
        EXPECT_EQ(uploads(e), 1u);
        // Compared inside EXPECT_TRUE so that a failure does not print a quarter of a megabyte of
        // binary data, as EXPECT_EQ would. Other large contents in these tests are compared the
        // same way.
        EXPECT_TRUE(server->file_content(e.fs_path) == whole);
        lister->close(e.local);
        server->clear_requests();
    }
}

TEST_F(ProcessingTest, ALockHeldOpenIsRenewedEvery540Seconds) {
    Edit e = edit();
    lister->open(e.local);
    pass(e);
    const std::string first = e.file->record().lock_token;
    // Nine passes of 60 seconds end exactly 540 seconds after the lock, and there must be no
    // renewal yet. The pass one second later must send it, so the limit has to be exceeded and not
    // just reached.
    for (int t = 0; t < 540; t += 60) pass(e, 60);
    EXPECT_EQ(lock_requests(e), 1u);
    pass(e, 1);  // 541 s after the lock
    EXPECT_EQ(lock_requests(e), 2u);
    const auto renew = server->requests_to(lock_path(e), "POST").back().json();
    // A renewal sends the token already held instead of asking for a new lock. It asks for 660
    // seconds, 120 more than the renewal interval, so the lock does not run out while the next
    // renewal is due.
    EXPECT_EQ(renew["lock_token"], first);
    EXPECT_EQ(renew["lock_timeout"], 660);
    EXPECT_EQ(e.file->status(), FileStatus::locked);
    EXPECT_EQ(lines_with("Retain lock [refresh] locked: /docs/report.txt"), 1);
}

TEST_F(ProcessingTest, ATouchWithoutNewContentOnlyAdoptsTheTime) {
    Edit e = edit();
    // The bytes are the same as before and only the time differs. The time makes the service look
    // at the content, and the equal checksum then tells it to store kT0 + 50 and send nothing.
    save(e, "version 1", kT0 + 50);
    pass(e);
    EXPECT_EQ(uploads(e), 0u);
    EXPECT_EQ(e.file->record().mtime, kT0 + 50);
    EXPECT_FALSE(e.file->is_modified());
    EXPECT_EQ(lines_with(e.local.string() + " mtime updated to: " + std::to_string(kT0 + 50) +
                         " without content change"),
              1);
    EXPECT_FALSE(fs::exists(e.folder() / quillet::UPLOAD_COPY_FILENAME));
}

TEST_F(ProcessingTest, AnEmptiedCopyIsNeverUploadedNorCleanedUp) {
    Edit e = edit();
    lister->open(e.local);
    pass(e);
    // Some programs empty a file before they write it anew, and an emptied file can also be an
    // accident. The service cannot tell which, so it neither overwrites the server's version nor
    // treats the edit as finished.
    save(e, "", kT0 + 30);
    pass(e);
    lister->close(e.local);
    // A hundred seconds is ten times the quiet period after which a finished copy waits for
    // deletion. Polling on every pass rules out that the copy stays merely because the page has
    // not asked.
    for (int i = 0; i < 100; ++i) {
        poll(e);
        EXPECT_NE(pass(e), PassOutcome::discarded);
    }
    EXPECT_EQ(uploads(e), 0u);
    EXPECT_EQ(e.file->status(), FileStatus::unlocked);
    EXPECT_TRUE(e.file->is_modified());
    EXPECT_TRUE(fs::exists(e.local));
    EXPECT_EQ(server->file_content(e.fs_path), "version 1");
}

TEST_F(ProcessingTest, TheOfflineNoticeIsSentOncePerSavedVersion) {
    Edit e = edit();
    // The notice compares what was last observed, not the disk itself, so the copy has to be
    // observed before each call that should see a new version. Here nothing has changed yet and
    // the call stays silent.
    e.file->update_local_file_status();
    e.file->notify_offline();
    EXPECT_TRUE(popups().empty());
    save(e, "version 2", kT0 + 10);
    e.file->update_local_file_status();
    e.file->notify_offline();
    e.file->notify_offline();
    EXPECT_EQ(popups(), std::vector<std::string>{"No internet connection"});
    save(e, "version 3", kT0 + 20);
    e.file->update_local_file_status();
    e.file->notify_offline();
    // The earlier pop-ups were taken out of the queue by the check before, so the one entry here
    // belongs to version 3.
    EXPECT_EQ(popups(), std::vector<std::string>{"No internet connection"});
}

// ---------------------------------------------------------------------------------------------
// Server refusals and their budgets

TEST_F(ProcessingTest, ALockedFileDecidesByCanUserLockFile) {
    struct Case {
        const char* name;
        bool can_lock;
        FileStatus status;
        const char* token;
        int lock_attempts;
    };
    for (const auto& c : {Case{"a.txt", true, FileStatus::locked, "VAHWK_KLVLU", 0},
                          Case{"b.txt", false, FileStatus::downloaded, "", 1}}) {
        SCOPED_TRACE(c.can_lock);
        Edit e = edit(c.name);
        // Bob's lock is there before the application opens the copy, so the first lock request is
        // refused and the answer to canUserLockFile decides. If it is true the file counts as
        // locked; if not, the status stays and the attempt is counted.
        server->lock_file(e.fs_path, "bob");
        if (c.can_lock)
            server->script({.path = "/rest/public/1.0/fsi",
                            .body = R"({"canUserLockFile": true})",
                            .content_type = "application/json",
                            .times = 1});
        lister->open(e.local);
        pass(e);
        EXPECT_EQ(e.file->status(), c.status);
        EXPECT_EQ(e.file->record().lock_token, c.token);
        EXPECT_EQ(e.file->page_refresh(), PageRefresh::none);
        EXPECT_EQ(e.file->lock_retry().attempt, c.lock_attempts);
        // A lock refused because a colleague holds it is a proper answer from the server. It
        // raises the lock's own attempt count but does not mark the request as failed.
        EXPECT_TRUE(e.file->last_request_ok());
        EXPECT_EQ(lines_with("User alice can still edit the file " + e.fs_path),
                  c.can_lock ? 1 : 0);
        EXPECT_EQ(lines_with("Lock failed: file " + e.fs_path + " - attempt 1"),
                  c.can_lock ? 0 : 1);
        lister->close(e.local);
        // Takes the file out of the store so that it plays no part in the next case, which uses
        // another name on the same server.
        store->delete_file(e.local.string(), uid);
    }
}

TEST_F(ProcessingTest, ThreeRefusedLocksTurnLockingOffForTheFile) {
    Edit e = edit();
    // Exactly three refusals are scripted, so the server would accept a fourth lock request. The
    // constant count further down thus shows that the service has stopped asking, not that it
    // keeps failing.
    server->script({.path = lock_path(e), .status = 500, .times = 3});
    lister->open(e.local);
    for (int i = 1; i <= 3; ++i) {
        pass(e);
        EXPECT_EQ(lines_with("Lock failed: file /docs/report.txt - attempt " + std::to_string(i)),
                  1);
        // At the third refusal the file is treated as locked although the server holds no lock.
        // Otherwise the application would stay open on a file whose status could not move on.
        EXPECT_EQ(e.file->status(), i < 3 ? FileStatus::downloaded : FileStatus::locked);
    }
    EXPECT_EQ(lines_with("Disabling lock/unlock policies after 3 failed attempts"), 1);
    // Ten passes of 60 seconds go past the 540 after which a held lock would be renewed. The count
    // stays at three, so turning locking off covers the renewals too.
    for (int i = 0; i < 600; i += 60) pass(e, 60);  // no renewal either
    EXPECT_EQ(lock_requests(e), 3u);
    EXPECT_EQ(e.file->push_retry().attempt, 0);  // refused locks cost no pass
    // Closed: treated as locked, so an unlock is tried (nothing is locked: 404, a success).
    lister->close(e.local);
    pass(e);
    EXPECT_EQ(lock_requests(e), 4u);
    EXPECT_EQ(e.file->status(), FileStatus::unlocked);
}

TEST_F(ProcessingTest, AnUnlockAnswered404CountsAsDone) {
    Edit e = edit();
    lister->open(e.local);
    pass(e);
    // Removes the lock on the server alone. The service still holds its token and will try to
    // release a lock that is gone.
    server->force_unlock(e.fs_path);
    lister->close(e.local);
    pass(e);
    // The goal of an unlock is that no lock is left, and 404 says just that. Counting it as a
    // failure would leave the file in locked and use up retries for nothing.
    EXPECT_EQ(server->requests_to(lock_path(e), "POST").back().status, 404);
    EXPECT_EQ(e.file->status(), FileStatus::unlocked);
    EXPECT_EQ(e.file->page_refresh(), PageRefresh::required);
    EXPECT_EQ(e.file->lock_retry().attempt, 0);
    EXPECT_EQ(lines_with("unlocking failed"), 0);
}

TEST_F(ProcessingTest, AProhibitedUploadOfAClosedQuietFileIsGivenUpAndRescuedInOnePass) {
    Edit e = edit();
    server->script({.path = upload_path(e),
                    .method = "POST",
                    .status = 403,
                    .headers = {{"X-Broval-ErrorCode", "prohibited"}}});
    lister->open(e.local);
    pass(e);
    save(e, "version 2", kT0 + 100);
    pass(e);
    // The refusal is remembered when it arrives, but it is acted on only once the copy is closed
    // and quiet, because the user may still be working in the open application.
    EXPECT_TRUE(e.file->upload_refused_for_rights());
    EXPECT_EQ(e.file->push_retry().attempt, 1);  // while open, an ordinary failed pass
    lister->close(e.local);

    int given_up_lines_before = 0;
    std::optional<double> took;
    for (int t = 0; t < 200 && !took; ++t) {
        // Read before every pass, so after the loop it holds the count from just before the
        // discarding pass. Zero there and one afterwards prove that giving up, rescue and removal
        // happened in the same pass.
        given_up_lines_before = lines_with("Insufficient permissions, giving up");
        if (pass(e) == PassOutcome::discarded) took = t;
    }
    ASSERT_TRUE(took);
    EXPECT_EQ(given_up_lines_before, 0);
    EXPECT_EQ(lines_with("Insufficient permissions, giving up '/docs/report.txt' file upload"), 1);
    EXPECT_EQ(lines_with("Max retries reached, giving up for file : /docs/report.txt"), 1);
    EXPECT_EQ(e.file->status(), FileStatus::pending_delete);
    EXPECT_EQ(read_file(rescued("/docs/report.txt")), "version 2");
    const auto shown = popups();
    // The queue is read here for the first time in the test, so the zero also covers the upload
    // refused while the copy was open. The user gets the one message that says where the work
    // stands.
    EXPECT_EQ(count(shown, "Saving Failed"), 0);
    EXPECT_EQ(count(shown, "Quillet could not save report.txt"), 1);
    EXPECT_FALSE(fs::exists(e.folder()));
    EXPECT_FALSE(is_recorded(e.local, uid));
    EXPECT_EQ(server->file_content(e.fs_path), "version 1");
}

TEST_F(ProcessingTest, AnUnauthorizedUploadWhileOpenShowsTheFailureAndPauses) {
    Edit e = edit();
    server->script({.path = upload_path(e), .method = "POST", .status = 401, .times = 1});
    lister->open(e.local);
    pass(e);
    popups();
    save(e, "version 2", kT0 + 100);
    pass(e);
    EXPECT_EQ(popups(), (std::vector<std::string>{"Saving to Broval", "Saving Failed"}));
    EXPECT_EQ(e.file->push_retry().attempt, 1);
    EXPECT_EQ(e.file->push_retry().sleep, 8);
    EXPECT_EQ(lines_with("Retry after 8 seconds: " + cfs_url), 1);
    // Seven of the eight seconds have passed, so the file is left alone. The next pass adds the
    // eighth and uploads, which shows that the pause ends at exactly 8 and that a success sets the
    // attempt count back to zero.
    EXPECT_EQ(pass(e, 7), PassOutcome::skipped);
    EXPECT_EQ(pass(e, 1), PassOutcome::kept);
    EXPECT_EQ(server->file_content(e.fs_path), "version 2");
    EXPECT_EQ(e.file->push_retry().attempt, 0);
}

TEST_F(ProcessingTest, NineFailedPassesPauseDoublingThenGiveTheFileUp) {
    Edit e = edit();
    server->script({.path = upload_path(e), .method = "POST", .status = 500});
    save(e, "version 2", kT0 + 100);
    std::vector<double> pauses;
    for (int i = 0; i < 9; ++i) {
        // The first pass comes a second after the save; the later ones wait precisely the pause
        // that the failure before them asked for. A pause that lasted any longer would give
        // skipped and fail the check on `out`.
        const PassOutcome out = pass(e, pauses.empty() ? 1 : pauses.back());
        if (out == PassOutcome::discarded) break;
        ASSERT_EQ(out, PassOutcome::kept);
        pauses.push_back(e.file->push_retry().sleep);
        // Until the pause has passed the file is neither observed nor processed.
        EXPECT_EQ(pass(e, 0), PassOutcome::skipped);
    }
    // Nine failures leave eight pauses, since the ninth gives the file up instead of waiting
    // again. They double from 8 to 1024 and add up to 2040 seconds, so the user's work is rescued
    // after about 34 minutes of refusals.
    EXPECT_EQ(pauses, (std::vector<double>{8, 16, 32, 64, 128, 256, 512, 1024}));
    EXPECT_EQ(uploads(e), 9u);
    EXPECT_EQ(lines_with("Max retries reached, giving up for file : /docs/report.txt"), 1);
    EXPECT_EQ(read_file(rescued("/docs/report.txt")), "version 2");
    EXPECT_FALSE(fs::exists(e.folder()));
    EXPECT_FALSE(is_recorded(e.local, uid));
    EXPECT_EQ(count(popups(), "Saving Failed"), 9);
}

// A socket closed with the object.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    // A failed socket or accept call gives -1, which the object may hold and which must not be
    // closed.
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two objects with the same descriptor would close it twice, and by the second time the number
    // may already belong to another connection.
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Addresses and ports go into the structure in network byte order, hence htonl and htons. Port 0
// asks the kernel to pick a free port when the socket is bound.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A TCP relay in front of the fake server that, when armed, resets the next connection once the
// client has sent `bytes` through it: a network that fails in the middle of an upload.
class ResettingRelay {
  public:
    explicit ResettingRelay(int target_port)
        : target_port_(target_port), listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        // The calls depend on each other, and || stops at the first that fails. getsockname comes
        // last because it reads back the port chosen by bind, which port() hands to the test.
        if (listen_.get() < 0 ||
            ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_.get(), 8) != 0 ||
            ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(addr.sin_port);
        // Started as the last step, when the socket listens and the port is known, so the thread
        // finds every member ready.
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingRelay() {
        // The flag must be set before the shutdown. On Linux, shutting down the listening socket
        // wakes a blocked accept, which then fails and ends serve(); a relay still in progress
        // sees the flag within 200 ms. The join has to come before the members the thread uses are
        // destroyed.
        stop_ = true;
        ::shutdown(listen_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    void arm(std::size_t bytes) { cut_after_ = bytes; }

  private:
    void serve() {
        while (!stop_) {
            UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) return;
            // Reading and clearing the limit in one step makes the arming count for a single
            // connection. The retry that follows the cut is relayed whole.
            relay(client, cut_after_.exchange(0));
        }
    }
    // One connection at a time: the client makes one request per connection.
    void relay(const UniqueFd& client, std::size_t cut_after) {
        UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in addr = loopback(target_port_);
        if (::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return;
        // Counts the raw bytes from the client only, so the TLS handshake and the request headers
        // are included. The server's answers do not bring the cut any closer.
        std::size_t sent = 0;
        char buf[16384];
        pollfd fds[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        // The time limit of 200 ms is there to look at stop_ regularly. When it runs out poll
        // returns 0, no events are set, and the inner loop does nothing.
        while (!stop_ && ::poll(fds, 2, 200) >= 0) {
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // Index 0 is the client and 1 the server, so 1 - i is the opposite end. End of
                // stream, an error or a short write ends the relay; the descriptors close when
                // their owners go out of scope.
                if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
                if (i == 0) sent += static_cast<std::size_t>(n);
                if (i == 0 && cut_after > 0 && sent >= cut_after) {
                    // Lingering switched on with a time of zero makes the close send a reset and
                    // drop unsent data. The close itself happens when serve() destroys its
                    // descriptor after the return, so the option must be set before that.
                    const linger hard{1, 0};  // close with a reset, not an orderly end
                    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    return;
                }
            }
        }
    }

    int target_port_;
    UniqueFd listen_;
    int port_ = 0;
    // The test thread writes these two while the relay thread reads them, so they are atomic.
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> cut_after_{0};
    std::thread thread_;
};

TEST_F(ProcessingTest, AnUploadCutOffByTheNetworkOrTheServerLosesNothing) {
    // Bob reaches the same server through the relay.
    ResettingRelay relay(server->port());
    // Bob's account points to the relay's port and not to the server's. The server's own address
    // stays in use for the other account, and only requests made for Bob can be cut.
    const std::string relay_url = "https://localhost:" + std::to_string(relay.port());
    const auto bob = *db::add_cfs_user("bob", relay_url, "dev-bob-51c2");
    quillet::keystore::set_access_token("dev-bob-51c2", "tok-bob");
    // The same token is put into the keystore and made known to the server, so that a failure in
    // this test comes from the cut connection and not from a refused sign-in.
    server->add_token("tok-bob", "bob");

    struct Case {
        const char* what;
        std::function<void(const std::string& upload_path)> cut;
        bool offline;  // the pass ends offline; else it is a failed pass
    };
    const Case cases[] = {
        {"the network resets the connection in the middle of the body",
         [&](const std::string&) { relay.arm(300 * 1024); }, true},
        {"the server closes the connection without an answer",
         [&](const std::string& path) {
             server->script(
                 {.path = path, .method = "POST", .action = ScriptAction::drop, .times = 1});
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path local =
            fs::path(quillet::get_temp_folder()) / ("R" + std::to_string(++n)) / "big.bin";
        write_file(local, "version 1");
        set_mtime(local, kT0);
        const std::string fs_path = "/docs/big" + std::to_string(n) + ".bin";
        server->put_file(fs_path, "version 1");
        Edit e = monitor(local, fs_path, bob);
        const std::string recorded = e.file->record().checksum;
        // Two mebibytes are far more than the 300 KiB at which the relay cuts, so the connection
        // breaks while the body is being sent, long after the handshake and the headers.
        const std::string content = varied_bytes(2 * 1024 * 1024);
        save(e, content, kT0 + 100);
        popups();

        // Set up immediately before the pass. The copy is not open, so no lock request comes first
        // and the cut hits the upload.
        c.cut(upload_path(e));
        if (c.offline) {
            EXPECT_EQ(pass(e), PassOutcome::offline);
            EXPECT_EQ(e.file->push_retry().attempt, 0);  // offline is not the file's failure
        } else {
            EXPECT_EQ(pass(e), PassOutcome::kept);
            EXPECT_EQ(e.file->push_retry().attempt, 1);
            EXPECT_EQ(lines_with("Error occurred while uploading: "), 1);
        }
        EXPECT_EQ(popups(), (std::vector<std::string>{"Saving to Broval", "Saving Failed"}));
        EXPECT_FALSE(fs::exists(e.folder() / quillet::UPLOAD_COPY_FILENAME));
        // Neither the database nor the record in memory may take over the new checksum before the
        // server has the content. The difference between copy and record is what makes the next
        // pass upload the change.
        EXPECT_EQ(stored(e, bob).checksum, recorded);
        EXPECT_EQ(e.file->record().checksum, recorded);
        EXPECT_EQ(e.file->record().mtime, kT0);
        EXPECT_TRUE(server->file_content(fs_path) == "version 1");

        // Back online, or after the pause: the next pass uploads the change.
        EXPECT_EQ(pass(e, 8), PassOutcome::kept);
        EXPECT_TRUE(server->file_content(fs_path) == content);
        EXPECT_EQ(e.file->status(), FileStatus::uploaded);
        EXPECT_EQ(e.file->record().checksum, quillet::get_checksum(local.string()));
    }
    // Counted over both cases: the reset logs one connection error, while the server that closes
    // without an answer is logged as an upload error instead.
    EXPECT_EQ(lines_with("MONITOR  Connection Error: "), 1);
}

// ---------------------------------------------------------------------------------------------
// Mends: a changing copy is never uploaded; a copy is deleted only with the recorded content

TEST_F(ProcessingTest, ACopyThatChangesWhileItIsCopiedIsNotUploaded) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"rewritten in place, same size",
         [](const fs::path& p) {
             // Opening for reading and writing does not truncate, so the ten characters replace
             // the first ten bytes and the size stays at 393226. The change shows in the file's
             // time but not in its length.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(0);
             f << "REWRITTEN!";
         }},
        {"appended to",
         [](const fs::path& p) {
             std::ofstream f(p, std::ios::app | std::ios::binary);
             f << "more";
         }},
        {"replaced by a rename, same size and time",
         [](const fs::path& p) {
             const fs::path tmp = p.parent_path() / ".saving";
             // Four bytes replace four, and the time is set to that of the original, so size and
             // modification time agree with the file being copied. What gives the change away is
             // that the path now leads to another file.
             write_file(tmp, varied_bytes(3 * 131072 + 10).replace(0, 4, "NEW!"));
             set_mtime(tmp, kT0 + 100);
             fs::rename(tmp, p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e = edit();
        save(e, varied_bytes(3 * 131072 + 10), kT0 + 100);
        int changes = 0;
        services.on_upload_copy_block = [&](const std::string& path, std::size_t blocks) {
            // Acts after the first block, while the copying is under way. The counter allows one
            // change and would go on counting if the copy were started over in the same pass, so
            // the value 1 checked below also shows that the retry waits for the next pass.
            if (blocks == 1 && changes++ == 0) c.change(path);
        };
        pass(e);
        services.on_upload_copy_block = {};
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(uploads(e), 0u);
        EXPECT_EQ(e.file->record().mtime, kT0);
        EXPECT_EQ(stored(e, uid).checksum, e.file->record().checksum);
        EXPECT_TRUE(server->file_content(e.fs_path) == "version 1");
        EXPECT_EQ(e.file->push_retry().attempt, 0);  // not a failure: the next pass tries again
        EXPECT_FALSE(fs::exists(e.folder() / quillet::UPLOAD_COPY_FILENAME));
        EXPECT_EQ(lines_with(e.local.string() + " changed while it was copied"), 1);

        pass(e);
        EXPECT_TRUE(server->file_content(e.fs_path) == read_file(e.local));
        EXPECT_EQ(e.file->record().checksum, quillet::get_checksum(e.local.string()));
        store->delete_file(e.local.string(), uid);
        server->clear_requests();
    }
}

TEST_F(ProcessingTest, ASecondSaveWithinTheSameSecondIsUploadedNotDeleted) {
    struct Case {
        const char* what;
        // Both saves carry the whole second kT0 + 100 and nine bytes of text. The record keeps
        // whole seconds, so comparing time and size with it cannot tell version 3 from version 2;
        // in the second case even the nanoseconds agree.
        long second_save_nsec;  // the first save is at .100
    };
    for (const auto& c : {Case{"later nanoseconds", 600'000'000},
                          Case{"the very same time and size", 100'000'000}}) {
        SCOPED_TRACE(c.what);
        Edit e = edit();
        lister->open(e.local);
        pass(e);
        save(e, "version 2", kT0 + 100, 100'000'000);
        pass(e);
        ASSERT_EQ(server->file_content(e.fs_path), "version 2");
        save(e, "version 3", kT0 + 100, c.second_save_nsec);
        lister->close(e.local);
        std::optional<double> took;
        for (int t = 0; t < 100 && !took; ++t) {
            // As long as the copy exists it must hold the last save. Polling before each pass
            // keeps the copy from waiting for the page, so a wrong deletion would show up within
            // the loop.
            if (fs::exists(e.local)) {
                EXPECT_TRUE(read_file(e.local) == "version 3");
            }
            poll(e);
            if (pass(e) == PassOutcome::discarded) took = t;
        }
        ASSERT_TRUE(took);
        EXPECT_EQ(server->file_content(e.fs_path), "version 3");
        EXPECT_EQ(uploads(e), 2u);
        EXPECT_FALSE(fs::exists(e.folder()));
        // Nothing lies in the rescue folder because version 3 reached the server by an ordinary
        // upload and not by a rescue.
        EXPECT_FALSE(fs::exists(rescued(e.fs_path)));
        server->clear_requests();
    }
}

TEST_F(ProcessingTest, GivingUpRescuesACopyWhoseContentDiffersInTheRecordedSecond) {
    Edit e = edit();
    pass(e);
    // Same whole-second time and size as the record, other bytes, set behind the service's back.
    save(e, "version 9", kT0, 0);
    // Called directly, without a pass that could upload the change first. The rescue must compare
    // the bytes: time and size equal those in the record, and a check of these two alone would
    // delete version 9 as already saved.
    e.file->give_up_processing();
    EXPECT_EQ(read_file(rescued(e.fs_path)), "version 9");
    EXPECT_FALSE(fs::exists(e.folder()));
}

// ---------------------------------------------------------------------------------------------
// The local copy and its folder

TEST_F(ProcessingTest, ADeletedCopyIsGivenUpAfterAMinuteWithItsLeftoversRescued) {
    Edit e = edit();
    pass(e);
    write_file(e.folder() / "report (copy).txt", "saved under another name");
    fs::remove(e.local);
    // This pass notices that the copy is gone and starts the count. The loop brings it to 59
    // seconds and the next pass to 60, which still keeps the file; it is discarded at 61, when the
    // minute has been exceeded.
    pass(e);
    for (int i = 0; i < 59; ++i) EXPECT_EQ(pass(e), PassOutcome::kept);
    EXPECT_EQ(pass(e), PassOutcome::kept);  // exactly 60 s missing
    EXPECT_EQ(pass(e), PassOutcome::discarded);
    EXPECT_EQ(lines_with("Cleanup file '/docs/report.txt' " + std::to_string(uid) +
                         " - missing for 60 sec"),
              1);
    EXPECT_EQ(read_file(rescued("/docs/report (copy).txt")), "saved under another name");
    EXPECT_EQ(popups(), std::vector<std::string>{"Quillet could not save report (copy).txt"});
    EXPECT_FALSE(fs::exists(e.folder()));
    EXPECT_FALSE(is_recorded(e.local, uid));
    // The copy never changed and was never open, so nothing had to be sent, and a missing copy
    // must not lead to any change on the server.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ProcessingTest, FilesSavedBesideTheCopyAreRescuedWithinSixtyPasses) {
    Edit e = edit();
    lister->open(e.local);
    // The names cover an unusual extension, none at all, several dots and characters outside
    // ASCII, so the rescue may rely neither on an extension nor on plain letters.
    const std::map<std::string, std::string> leftovers = {
        {"report-v2.docx", "work 1"},
        {"NOTES", "work 2"},
        {"a.b.c.tar.gz", "work 3"},
        {"Ünïcødé résumé.txt", "work 4"},
    };
    for (const auto& [name, content] : leftovers) write_file(e.folder() / name, content);
    write_file(e.folder() / ".~lock.report.txt#", "editor lock");
    while (e.file->processing_counter() < 59) pass(e);
    for (const auto& [name, content] : leftovers) EXPECT_TRUE(fs::exists(e.folder() / name));
    // Empties the queue, so that the pop-ups counted below come from the sixtieth pass alone.
    popups();
    pass(e);
    EXPECT_EQ(e.file->processing_counter(), 60);
    const auto shown = popups();
    for (const auto& [name, content] : leftovers) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(e.folder() / name));
        EXPECT_EQ(read_file(rescued("/docs/" + name)), content);
        EXPECT_EQ(count(shown, "Quillet could not save " + name), 1);
    }
    // One message per rescued file and no other, so neither the note nor the editor's lock file
    // was announced as unsaved work.
    EXPECT_EQ(shown.size(), leftovers.size());
    // The edited copy, the note and the editor's lock file stay.
    EXPECT_EQ(read_file(e.local), "version 1");
    EXPECT_TRUE(fs::exists(e.folder() / "README.txt"));
    EXPECT_TRUE(fs::exists(e.folder() / ".~lock.report.txt#"));
    EXPECT_EQ(e.file->status(), FileStatus::locked);
}

TEST_F(ProcessingTest, ACopyTurnedIntoAFolderOrALinkIsGivenUpWithoutLosingWork) {
    const fs::path outside = home.dir() / "elsewhere.txt";
    write_file(outside, "a private file elsewhere");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> replace;
        std::optional<std::pair<std::string, std::string>> rescued_file;
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& p) {
             fs::remove(p);
             write_file(p / "inner.txt", "work inside");
         },
         std::pair<std::string, std::string>{"/docs/inner.txt", "work inside"}},
        {"a symbolic link",
         [&](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(outside, p);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e = edit();
        pass(e);
        c.replace(e.local);
        // Something that is not a regular file counts as a missing copy, so the end comes after
        // the same minute. The limit of 70 leaves a few passes to spare.
        ASSERT_TRUE(run_until_discarded(e, 70));
        EXPECT_EQ(uploads(e), 0u);  // the link's target was never sent
        EXPECT_EQ(read_file(outside), "a private file elsewhere");
        if (c.rescued_file) {
            EXPECT_EQ(read_file(rescued(c.rescued_file->first)), c.rescued_file->second);
        }
        EXPECT_FALSE(fs::exists(e.folder()));
    }
}

TEST_F(ProcessingTest, WorkThatCannotBeRescuedKeepsTheFileUntilItCanBe) {
    struct Case {
        const char* what;
        std::function<void(Edit&)> fail;  // makes the file need a rescue
        std::string rescued_path, rescued_content;
    };
    const Case cases[] = {
        {"given up after nine refused uploads",
         [&](Edit& e) {
             server->script({.path = upload_path(e), .method = "POST", .status = 500});
             save(e, "version 2", kT0 + 100);
         },
         "/docs/report.txt", "version 2"},
        {"missing for a minute, with work saved beside it",
         [&](Edit& e) {
             write_file(e.folder() / "report (2).txt", "saved beside");
             fs::remove(e.local);
         },
         "/docs/report (2).txt", "saved beside"},
    };
    // A file where the Desktop folder should be: no rescue folder can be made.
    const fs::path desktop = home.dir().path() / "Desktop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Placed before the edit begins, so the first rescue attempt already fails. The earlier
        // case removed the Desktop entirely, which leaves the name free for this file.
        write_file(desktop, "not a folder");
        Edit e = edit();
        c.fail(e);
        // The bound covers the slower case, where nine refused uploads with their pauses take 2040
        // seconds; the missing copy needs about a minute. The loop ends when the file in place of
        // the Desktop has been removed.
        for (int i = 0; i < 6000 && fs::is_regular_file(desktop); ++i) {
            ASSERT_NE(pass(e, 1), PassOutcome::discarded);
            // Waits for the log line of a failed attempt before making room. The two cases fail in
            // different steps, giving up and cleaning the folder, so either message will do.
            if (lines_with("Cannot give up '" + e.local.string()) +
                    lines_with("Cannot clean up the folder of '" + e.local.string()) >
                0)
                fs::remove(desktop);  // the user makes room; the next attempt succeeds
        }
        ASSERT_FALSE(fs::exists(desktop)) << "the rescue was never attempted";
        // The record has to outlast the failed attempt, because it is what brings the service back
        // to this folder for another try.
        EXPECT_TRUE(is_recorded(e.local, uid));  // still recorded
        const auto took = run_until_discarded(e, 4000);
        ASSERT_TRUE(took);
        EXPECT_EQ(read_file(rescued(c.rescued_path)), c.rescued_content);
        EXPECT_FALSE(fs::exists(e.folder()));
        EXPECT_FALSE(is_recorded(e.local, uid));
        fs::remove_all(desktop);
        server->clear_scripts();
    }
}

// Runs `fn` on a thread whose effective capabilities lack the overrides of file permissions, so
// that a file without read permission cannot be read even when the tests run as root.
void without_permission_override(const std::function<void()>& fn) {
    // An exception that leaves a thread's function ends the process, so it is carried over here
    // and thrown again by the caller after the join.
    std::exception_ptr error;
    // On Linux capabilities belong to the thread and the raw system call changes the calling one
    // only. They vanish with this thread, and the rest of the test keeps its rights.
    std::thread t([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface describes 64 capabilities in two blocks of 32 bits, so the
        // kernel expects two elements. Both capabilities cleared below have numbers under 32 and
        // lie in the first.
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ::syscall(SYS_capset, &header, data);
        }
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

TEST_F(ProcessingTest, AnUnreadableCopyIsRetriedWithoutUsingThePassBudget) {
    Edit e = edit();
    save(e, "version 2", kT0 + 100);
    fs::permissions(e.local, fs::perms::none);
    without_permission_override([&] {
        // Makes sure that the setup works: if the copy could still be opened, the passes would
        // upload it and the test would prove nothing about unreadable files.
        const int fd = ::open(e.local.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        ASSERT_LT(fd, 0) << "the copy is still readable";
        // Far longer than nine failed passes would take to give the file up.
        for (int i = 0; i < 4000; ++i) ASSERT_EQ(pass(e, 1), PassOutcome::kept);
    });
    EXPECT_EQ(e.file->push_retry().attempt, 0);
    EXPECT_EQ(lines_with("Max retries reached"), 0);
    // Tried again at growing pauses of at most a minute, not on every pass.
    const int tries = lines_with("Cannot create upload copy for " + e.local.string());
    // The integer division gives 66 tries for pauses of a full minute. The eight more that are
    // allowed make room for the shorter pauses at the beginning, so 66 to 74 tries are accepted in
    // 4000 passes.
    EXPECT_GE(tries, 4000 / 60);
    EXPECT_LE(tries, 4000 / 60 + 8);
    EXPECT_TRUE(fs::exists(e.local));
    EXPECT_EQ(uploads(e), 0u);
    // Readable again: the next try uploads it.
    fs::permissions(e.local, fs::perms::owner_read | fs::perms::owner_write);
    // The longest pause is a minute, so 61 passes of one second are sure to reach the next try,
    // wherever in its pause the file was when it became readable.
    for (int i = 0; i < 61 && uploads(e) == 0; ++i) pass(e, 1);
    EXPECT_EQ(server->file_content(e.fs_path), "version 2");
    EXPECT_TRUE(fs::exists(e.folder()));
}

TEST_F(ProcessingTest, ADiskFullWhileTheUploadCopyIsWrittenLosesNothing) {
    Edit e = edit();
    const std::string content = varied_bytes(1024 * 1024);
    save(e, content, kT0 + 100);
    {
        // The copy of 1 MiB was saved before the limit applied, so only the upload copy runs into
        // the 512 KiB. The scope ends the limit ahead of the later passes.
        quillet::testing::FileSizeLimit limit(512 * 1024);
        pass(e);
    }
    EXPECT_EQ(lines_with("Cannot create upload copy for " + e.local.string()), 1);
    EXPECT_FALSE(fs::exists(e.folder() / quillet::UPLOAD_COPY_FILENAME));
    EXPECT_EQ(uploads(e), 0u);
    EXPECT_EQ(e.file->push_retry().attempt, 0);
    pass(e, 1);  // within the copy's own pause: not tried
    EXPECT_EQ(lines_with("Cannot create upload copy for " + e.local.string()), 1);
    // Two seconds after the failure the pause is over and the copy is made again, now in full. The
    // pass budget was not touched, since the server had refused nothing.
    EXPECT_EQ(pass(e, 1), PassOutcome::kept);
    EXPECT_TRUE(server->file_content(e.fs_path) == content);
}

// ---------------------------------------------------------------------------------------------
// Giving up never removes what an application holds or what could not be rescued

TEST_F(ProcessingTest, AFileGivenUpWhileHeldKeepsItsCopyUntilTheApplicationLetsGo) {
    struct Case {
        const char* what;
        std::optional<std::string> saved_after_give_up;
        std::vector<std::pair<std::string, std::string>> rescued;  // server path, content
        std::string not_rescued;
    };
    const Case cases[] = {
        {"closed without another save", std::nullopt, {{"/docs/report.txt", "version 2"}},
         "/docs/report_1.txt"},
        {"saved again after the give-up", "version 3",
         {{"/docs/report.txt", "version 2"}, {"/docs/report_1.txt", "version 3"}},
         "/docs/report_2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e = edit();
        // The user's access was revoked: every request is refused.
        server->script({.path = upload_path(e), .method = "POST", .status = 401});
        // Refusing the lock as well means that the service can neither lock nor upload for this
        // user, while the application goes on holding the copy.
        server->script({.path = lock_path(e), .method = "POST", .status = 401});
        lister->open(e.local);
        const fs::path swap = e.folder() / ".report.txt.swp";
        // Stands for the file an editor keeps beside an open document. It must survive the
        // give-up, because removing it under a running editor could cost the user its recovery
        // data.
        write_file(swap, "the editor's own file");
        pass(e);
        save(e, "version 2", kT0 + 100);
        for (int i = 0; i < 4000 && !e.file->given_up(); ++i)
            ASSERT_EQ(pass(e, e.file->push_retry().sleep + 1), PassOutcome::kept);
        // Being given up and being discarded are different states: the work is rescued and
        // processing has ended, but every pass still answers kept because an application holds the
        // copy.
        ASSERT_TRUE(e.file->given_up());
        EXPECT_EQ(e.file->status(), FileStatus::pending_delete);
        EXPECT_EQ(read_file(rescued("/docs/report.txt")), "version 2");
        // Still held: the copy, its folder and the editor's file stay; nothing more is sent.
        const auto requests = server->requests().size();
        for (int i = 0; i < 30; ++i) ASSERT_EQ(pass(e, 1), PassOutcome::kept);
        EXPECT_EQ(read_file(e.local), "version 2");
        EXPECT_TRUE(fs::exists(swap));
        if (c.saved_after_give_up) save(e, *c.saved_after_give_up, kT0 + 200);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(pass(e, 1), PassOutcome::kept);
        EXPECT_TRUE(fs::exists(e.local));
        EXPECT_EQ(server->requests().size(), requests);

        lister->close(e.local);
        // An editor removes its own file when it quits, so the test does so too. The very next
        // pass may then discard the edit.
        fs::remove(swap);
        EXPECT_EQ(pass(e, 1), PassOutcome::discarded);
        for (const auto& [path, content] : c.rescued) EXPECT_EQ(read_file(rescued(path)), content);
        // Names the next free number after the expected files. When version 2 was not saved again
        // it must not be rescued a second time as report_1.txt; a later save gets report_1.txt and
        // nothing gets report_2.txt.
        EXPECT_FALSE(fs::exists(rescued(c.not_rescued)));
        EXPECT_FALSE(fs::exists(e.folder()));
        EXPECT_FALSE(is_recorded(e.local, uid));
        // The numbering of rescued files depends on what is already there, so leftovers of this
        // case would shift the names that the next one expects.
        fs::remove_all(rescued("/docs"));
        server->clear_scripts();
    }
}

TEST_F(ProcessingTest, ACopyWhoseNameLooksTemporaryIsKeptWhenItsRescueFails) {
    // A file where the Desktop folder should be: no rescue folder can be made.
    const fs::path desktop = home.dir().path() / "Desktop";
    // Names that a clean-up could take for a note, a temporary file, a part of a download or a
    // hidden file. Here each is the user's own document, and the record decides that, not the
    // name.
    for (const std::string name : {"README.txt", "notes.tmp", "draft.part", ".env"}) {
        SCOPED_TRACE(name);
        const fs::path local = fs::path(quillet::get_temp_folder()) / ("T" + name) / name;
        write_file(local, "version 1");
        write_file(local.parent_path() / (name == "README.txt" ? "README_BROVAL.txt" : "README.txt"),
                   "note");
        set_mtime(local, kT0);
        server->put_file("/docs/" + name, "version 1");
        Edit e = monitor(local, "/docs/" + name, uid);
        server->script({.path = upload_path(e), .method = "POST", .status = 500});
        save(e, "work of an afternoon", kT0 + 100);
        // An earlier round has left a real Desktop with rescued files in it, which must go before
        // a plain file can take its name.
        fs::remove_all(desktop);
        write_file(desktop, "not a folder");
        for (int i = 0; i < 4000 && !e.file->given_up(); ++i)
            ASSERT_EQ(pass(e, e.file->push_retry().sleep + 1), PassOutcome::kept);
        ASSERT_TRUE(e.file->given_up());
        EXPECT_EQ(read_file(e.local), "work of an afternoon");
        // Giving up has ended the uploads, but the rescue failed, so both the copy and its record
        // stay and the rescue can be tried again.
        EXPECT_TRUE(is_recorded(e.local, uid));
        EXPECT_EQ(lines_with("Cannot rescue '" + e.local.string()), 1);

        fs::remove(desktop);  // the user makes room
        ASSERT_TRUE(run_until_discarded(e, 4000));
        EXPECT_EQ(read_file(rescued("/docs/" + name)), "work of an afternoon");
        EXPECT_FALSE(fs::exists(e.folder()));
        server->clear_scripts();
    }
}

// ---------------------------------------------------------------------------------------------
// Stale-file clean-up

TEST_F(ProcessingTest, CleanupRemovesFinishedAndVeryOldCopiesAndNamesTheOnesInUse) {
    struct Case {
        const char* name;
        FileStatus status;
        std::int64_t mtime;                            // of the copy and its record
        std::function<void(const fs::path&)> prepare;  // after the record was made
        bool removed;                                  // copy, folder and record gone
    };
    // A copy is removed when its edit is finished and its content matches the record, or when it
    // is very old. An open, changed or still locked one stays; in same-second.txt only the content
    // and 500 nanoseconds differ, which must be enough to keep it.
    const Case cases[] = {
        {"finished.txt", FileStatus::unlocked, kT0, nullptr, true},
        {"open.txt", FileStatus::locked, kT0, [&](const fs::path& p) { lister->open(p); }, false},
        {"changed.txt", FileStatus::downloaded, kT0,
         [](const fs::path& p) { set_mtime(p, kT0 + 5); }, false},
        {"same-second.txt", FileStatus::unlocked, kT0,
         [](const fs::path& p) {
             write_file(p, "edited");
             set_mtime(p, kT0, 500);
         },
         false},
        {"locked-closed.txt", FileStatus::locked, kT0, nullptr, false},
        {"very-old.txt", FileStatus::downloaded, 1'000'000'000, nullptr, true},
    };
    std::map<std::string, fs::path> locals;
    int n = 0;
    for (const auto& c : cases) {
        const fs::path p =
            fs::path(quillet::get_temp_folder()) / ("C" + std::to_string(++n)) / c.name;
        write_file(p, "stale");
        write_file(p.parent_path() / "README.txt", "note");
        set_mtime(p, c.mtime);
        // Written straight to the database and not through the store, as records left by an
        // earlier run would be. cleanup() has to work from them alone.
        records.insert(downloaded(p, std::string("/docs/") + c.name, uid, c.status));
        // A std::function made from nullptr is empty and calling it would throw, so the cases
        // without a preparation are skipped.
        if (c.prepare) c.prepare(p);
        locals[c.name] = p;
    }
    auto names = quillet::cleanup(services);
    // Sorted because the order in which clean-up returns the names is not part of what is tested.
    std::sort(names.begin(), names.end());
    // locked-closed.txt is missing on purpose: it is preserved, as the log line below shows, but
    // it is neither open nor changed and so is not reported as in use.
    EXPECT_EQ(names, (std::vector<std::string>{"changed.txt", "open.txt", "same-second.txt"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path& p = locals[c.name];
        EXPECT_EQ(fs::exists(p.parent_path()), !c.removed);
        EXPECT_EQ(fs::exists(p), !c.removed);
        EXPECT_EQ(is_recorded(p, uid), !c.removed);
    }
    EXPECT_EQ(
        lines_with("Stale file detected: <QuilletFile: '" + locals["locked-closed.txt"].string() +
                   "' '/docs/locked-closed.txt' locked> - preserving"),
        1);
    EXPECT_EQ(lines_with("- deleting"), 2);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ProcessingTest, CleanupOfARecordWithoutItsUserStillRescuesItsLeftovers) {
    const fs::path p = fs::path(quillet::get_temp_folder()) / "Orphan" / "plan.txt";
    write_file(p, "plan");
    write_file(p.parent_path() / "plan (saved as).txt", "unsaved work");
    // No user has the id uid + 99, so there is no name or domain for the rescue path. The work
    // then goes under unknown@unknown instead of being dropped along with the record.
    records.insert(downloaded(p, "/docs/plan.txt", uid + 99, FileStatus::unlocked));
    EXPECT_TRUE(quillet::cleanup(services).empty());
    const fs::path target = fs::path(quillet::dataguard::get_move_failed_uploads_location()) /
                            "unknown@unknown" / "docs" / "plan (saved as).txt";
    EXPECT_EQ(read_file(target), "unsaved work");
    EXPECT_FALSE(fs::exists(p.parent_path()));
    EXPECT_FALSE(is_recorded(p, uid + 99));
}

TEST_F(ProcessingTest, CleanupKeepsTheRecordOfALeftoverThatCouldNotBeRescued) {
    const fs::path p = fs::path(quillet::get_temp_folder()) / "Full" / "plan.txt";
    write_file(p, "plan");
    set_mtime(p, kT0);
    write_file(p.parent_path() / "plan (saved as).txt", "unsaved work");
    records.insert(downloaded(p, "/docs/plan.txt", uid, FileStatus::unlocked));
    const fs::path desktop = home.dir().path() / "Desktop";
    write_file(desktop, "not a folder");  // a full or read-only Desktop

    // Two starts in a row, because the record must survive more than one failed attempt. The work
    // stays in its folder each time and the third run, with room on the Desktop, finishes the job.
    for (int start = 0; start < 2; ++start) quillet::cleanup(services);
    EXPECT_TRUE(is_recorded(p, uid));
    EXPECT_EQ(read_file(p.parent_path() / "plan (saved as).txt"), "unsaved work");

    fs::remove(desktop);
    quillet::cleanup(services);
    EXPECT_EQ(read_file(rescued("/docs/plan (saved as).txt")), "unsaved work");
    EXPECT_FALSE(fs::exists(p.parent_path()));
    EXPECT_FALSE(is_recorded(p, uid));
}

TEST_F(ProcessingTest, FoldersNoRecordOwnsAreRescuedAndRemovedAtStart) {
    const fs::path temp = quillet::get_temp_folder();
    // A folder with a record of its own, which the sweep must leave alone while it removes the
    // others around it.
    Edit kept = edit();
    // A download that was cut off holds no work of the user and can be fetched again, so its
    // folder goes without a rescue, unlike the folder beside it.
    write_file(temp / "Killed" / "movie.mkv.downloading", std::string(4096, 'x'));
    write_file(temp / "Unrecorded" / "plan.txt", "a downloaded plan");
    write_file(temp / "Unrecorded" / "sub" / "notes.odt", "notes");
    write_file(temp / "Unrecorded" / ".~lock.plan.txt#", "lock");
    write_file(temp / "loose-file", "not a folder");

    quillet::remove_unclaimed_folders(services);
    EXPECT_TRUE(fs::exists(kept.local));
    EXPECT_FALSE(fs::exists(temp / "Killed"));
    EXPECT_FALSE(fs::exists(temp / "Unrecorded"));
    EXPECT_TRUE(fs::exists(temp / "loose-file"));
    const fs::path unclaimed =
        fs::path(quillet::dataguard::get_move_failed_uploads_location()) / "unknown@unknown";
    EXPECT_EQ(read_file(unclaimed / "plan.txt"), "a downloaded plan");
    // The path below the folder is kept, so files of the same name from different subfolders do
    // not collide.
    EXPECT_EQ(read_file(unclaimed / "sub" / "notes.odt"), "notes");
    EXPECT_FALSE(fs::exists(unclaimed / "movie.mkv.downloading"));

    // Work that cannot be rescued keeps its folder.
    write_file(temp / "Again" / "draft.txt", "draft");
    const fs::path desktop = home.dir().path() / "Desktop";
    // The rescue above created folders under the Desktop, so the whole tree has to go before a
    // plain file can block it.
    fs::remove_all(desktop);
    write_file(desktop, "not a folder");
    quillet::remove_unclaimed_folders(services);
    EXPECT_EQ(read_file(temp / "Again" / "draft.txt"), "draft");
}

// ---------------------------------------------------------------------------------------------
// What the page is told

using quillet::ProblemCode;

TEST_F(ProcessingTest, ThePageIsToldOfALockHeldByAColleagueAndOfFailingUploadsUntilTheyPass) {
    struct Case {
        const char* what;
        std::function<void(Edit&)> arrange;  // before the application opens the copy
        ProblemCode code;
        std::optional<std::string> owner;
        std::optional<long> http_status;
        // Has to remove just the obstacle that `arrange` set up, so that the upload which follows
        // is due to the obstacle's end and not to any other change.
        std::function<void(Edit&)> mend;  // what lets the work through
    };
    const Case cases[] = {
        {"a colleague's lock", [&](Edit& e) { server->lock_file(e.fs_path, "bob"); },
         ProblemCode::locked_by_other, "bob", std::nullopt,
         [&](Edit& e) { server->force_unlock(e.fs_path); }},
        {"a server that refuses uploads",
         [&](Edit& e) {
             server->script({.path = upload_path(e), .method = "POST", .status = 500});
         },
         ProblemCode::upload_failed, std::nullopt, 500L, [&](Edit&) { server->clear_scripts(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e = edit("file" + std::to_string(++n) + ".txt");
        c.arrange(e);
        lister->open(e.local);
        pass(e);
        save(e, "version 2", kT0 + 100);
        std::optional<quillet::FileProblem> seen;
        // Three polls with a pass before each must give the same problem. Asking clears the change
        // flag but not the problem, which lasts until the work gets through.
        for (int i = 0; i < 3; ++i) {
            pass(e, 10);
            const auto st = store->get_and_clear_webui_refresh_status(e.token);
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->problem) << "pass " << i;
            seen = st->problem;
            EXPECT_EQ(seen->code, c.code);
            EXPECT_EQ(seen->owner, c.owner);
            EXPECT_EQ(seen->http_status, c.http_status);
        }
        EXPECT_EQ(server->file_content(e.fs_path), "version 1");
        c.mend(e);
        // Passes a minute apart step over the growing pauses, and twenty of them are an upper
        // bound; the loop ends with the upload.
        for (int i = 0; i < 20 && server->file_content(e.fs_path) != "version 2"; ++i)
            pass(e, 60);
        EXPECT_EQ(server->file_content(e.fs_path), "version 2");
        const auto after = store->get_and_clear_webui_refresh_status(e.token);
        ASSERT_TRUE(after);
        // The message after << is evaluated only if the check fails, and then there is a problem
        // to read, so the empty optional is not dereferenced on success.
        EXPECT_FALSE(after->problem) << quillet::problem_message(*after->problem);
        lister->close(e.local);
        store->delete_file(e.local.string(), uid);
    }
}

TEST_F(ProcessingTest, ARefusedTokenWaitsForTheNewSignInWithoutRunningDownTheBudget) {
    Edit e = edit();
    lister->open(e.local);
    pass(e);
    poll(e);  // the page follows the file
    // Taken away on the server only. The keystore still holds the old token, so the service sends
    // it once more and learns from the answer that it is refused.
    server->remove_token(kToken);
    save(e, "version 2", kT0 + 100);
    pass(e);
    const auto asked = store->get_and_clear_webui_refresh_status(e.token);
    ASSERT_TRUE(asked && asked->problem);
    EXPECT_EQ(asked->problem->code, ProblemCode::token_invalid);
    EXPECT_EQ(asked->problem->device_id, std::string(kDevice));
    EXPECT_EQ(asked->problem->cfs_url, cfs_url);

    // The user closes the application and takes a while to sign in: a refused upload of a
    // closed, quiet file would otherwise be given up at once.
    lister->close(e.local);
    const auto requests_before = server->requests().size();
    // Forty passes of 30 seconds make twenty minutes. The polls in between show that a page is
    // there to ask the user for a new sign-in, which is what keeps the wait going.
    for (int t = 0; t < 1200; t += 30) {
        ASSERT_EQ(pass(e, 30), PassOutcome::kept);
        const auto st = store->get_and_clear_webui_refresh_status(e.token);
        ASSERT_TRUE(st && st->problem);
        EXPECT_EQ(st->problem->code, ProblemCode::token_invalid);
    }
    EXPECT_EQ(server->requests().size(), requests_before);  // nothing is asked meanwhile
    EXPECT_EQ(e.file->push_retry().attempt, 0);
    EXPECT_EQ(lines_with("Max retries reached"), 0);
    EXPECT_TRUE(fs::exists(e.local));

    // The page signs in again: the next pass uploads the work and unlocks.
    server->add_token("tok-alice-new", kUser);
    // The new token has to be known to the server and stored in the keystore. The service notices
    // that the stored token has changed and tries again without being told.
    quillet::keystore::set_access_token(kDevice, "tok-alice-new");
    pass(e);
    EXPECT_EQ(server->file_content(e.fs_path), "version 2");
    for (int i = 0; i < 3; ++i) pass(e);
    EXPECT_FALSE(server->lock_of(e.fs_path));
    const auto st = store->get_and_clear_webui_refresh_status(e.token);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->problem);
    EXPECT_EQ(lines_with("A new access token is there for '/docs/report.txt': trying again"), 1);
}

TEST_F(ProcessingTest, ARefusedTokenCountsAsBeforeOnceNoPageAsks) {
    Edit e = edit();
    lister->open(e.local);
    pass(e);
    poll(e);
    // The token goes while the file is locked, so the first request to be refused is the unlock
    // and not an upload. The save that follows meets a file that is already waiting.
    server->remove_token(kToken);
    lister->close(e.local);
    pass(e);  // the unlock is refused: the file waits for a sign-in
    ASSERT_TRUE(e.file->awaiting_new_token());
    save(e, "version 2", kT0 + 100);
    // No page polls any more: after half an hour the wait ends, and the refused work is rescued
    // as it always was.
    std::optional<double> took = run_until_discarded(e, 4000, 30);
    ASSERT_TRUE(took);
    // Counted from the start of the silent stretch. Passes are 30 seconds apart, so a result above
    // 1800 means 1830 at the earliest.
    EXPECT_GT(*took, 1800);
    EXPECT_EQ(read_file(rescued("/docs/report.txt")), "version 2");
    EXPECT_EQ(server->file_content(e.fs_path), "version 1");
}

TEST_F(ProcessingTest, ARescueIsToldOnceEvenAfterTheFileIsGone) {
    Edit e = edit();
    server->script({.path = upload_path(e), .method = "POST", .status = 500});
    save(e, "version 2", kT0 + 100);
    // Steps of 1100 seconds are longer than the largest pause of 1024, so no pass is skipped and
    // the ninth refusal comes at 9900, inside the limit.
    ASSERT_TRUE(run_until_discarded(e, 12000, 1100));
    store->get_quillet_files();  // the finished file leaves the set
    const auto told = store->get_and_clear_webui_refresh_status(e.token);
    ASSERT_TRUE(told && told->problem);
    EXPECT_EQ(told->status, FileStatus::pending_delete);
    EXPECT_EQ(told->problem->code, ProblemCode::rescued);
    EXPECT_EQ(told->problem->path, rescued("/docs/report.txt").string());
    EXPECT_EQ(read_file(*told->problem->path), "version 2");
    // The first answer was kept for a file that had already left the set, and handing it out used
    // it up. The token has no answer any more.
    EXPECT_FALSE(store->get_and_clear_webui_refresh_status(e.token));
    // The rescue pop-up's "Show file" opens the folder the work went to.
    std::vector<std::string> shown_folders;
    // Reads the queue itself because popups() gives titles only and the folder to show is a field
    // of the entry.
    while (auto entry = quillet::notify::notify_queue().get(0))
        if (!entry->show_folder.empty()) shown_folders.push_back(entry->show_folder);
    EXPECT_EQ(shown_folders,
              std::vector<std::string>{fs::path(*told->problem->path).parent_path().string()});

    // Told while the file was still there: nothing more once it is gone.
    Edit held = edit("held.txt");
    server->script({.path = upload_path(held), .method = "POST", .status = 500});
    server->script({.path = lock_path(held), .method = "POST", .status = 500});
    lister->open(held.local);
    pass(held);
    save(held, "held version 2", kT0 + 100);
    for (int i = 0; i < 100 && !held.file->given_up(); ++i)
        pass(held, held.file->push_retry().sleep + 1);
    ASSERT_TRUE(held.file->given_up());
    // A snapshot of the work was rescued while the application holds the copy.
    const auto live = store->get_and_clear_webui_refresh_status(held.token);
    ASSERT_TRUE(live && live->problem);
    EXPECT_EQ(live->problem->code, ProblemCode::rescued);
    EXPECT_EQ(read_file(*live->problem->path), "held version 2");
    lister->close(held.local);
    ASSERT_TRUE(run_until_discarded(held, 10));
    store->get_quillet_files();
    // The page was told of the rescue while the file was still monitored, so no second message may
    // wait for it after the removal.
    EXPECT_FALSE(store->get_and_clear_webui_refresh_status(held.token));
}

TEST_F(ProcessingTest, WhileOfflineEveryFileWithWorkLeftIsToldSo) {
    Edit working = edit("working.txt");
    Edit finished = edit("finished.txt");
    server->lock_file(working.fs_path, "bob");  // a problem of its own, hidden while offline
    lister->open(working.local);
    pass(working);
    ASSERT_TRUE(working.file->server_problem());
    pass(finished);
    // Set by hand to have a file with no work left without running through a whole edit. Such a
    // file loses nothing while the network is away, and the page is not troubled with it.
    finished.file->set_status(FileStatus::pending_delete);
    store->set_offline(true);
    const auto w = store->get_and_clear_webui_refresh_status(working.token);
    ASSERT_TRUE(w && w->problem);
    EXPECT_EQ(w->problem->code, ProblemCode::offline);
    const auto f = store->get_and_clear_webui_refresh_status(finished.token);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->problem);
    store->set_offline(false);
    // The offline state covers the file's own problem without replacing it: when it ends, Bob's
    // lock is reported again with no pass in between.
    EXPECT_EQ(store->get_and_clear_webui_refresh_status(working.token)->problem->code,
              ProblemCode::locked_by_other);
}

}  // namespace
