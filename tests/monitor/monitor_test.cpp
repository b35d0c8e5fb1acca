// The monitor loop over the real store and files: sweeps, going offline when the file server
// cannot be reached, the offline watching of the copies, and coming back online through the
// network monitor. The fake file server over real TLS, real SQLite, the fake clock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "const/client_const.hpp"
#include "db/db.hpp"
#include "engine/bus.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "monitor/monitor.hpp"
#include "monitor/quillet_file.hpp"
#include "monitor/store.hpp"
#include "notify/notify.hpp"
#include "notify/notify_const.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "task/log_capture.hpp"
#include "util/config.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::testing::FakeFileServer;
using quillet::testing::ScriptAction;
using quillet::testing::test_pki;
using quillet::testing::write_file;

constexpr const char* kUser = "alice";
constexpr const char* kDevice = "5d0e7b2a-9c4f-4e21-8a37-1b6c2d9e0f44";
constexpr const char* kToken = "tok-alice-monitor";
// 1000 s before the fake clock starts (1'700'000'000), so the modification times the tests set, at
// most kT0 + 100, lie in the past for the monitor.
constexpr std::int64_t kT0 = 1'699'999'000;

// Sets the access and modification time to a whole second. The file system stamps files with real
// time, so a test that needs a known time has to set it after writing.
void set_mtime(const fs::path& p, std::int64_t sec) {
    const struct timespec times[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Gives each test a running server, a user with a token, an empty database and a store, and
// records what the bus publishes on "pause" and "resume". The monitor is left to the tests, since
// they need their files registered or the server in a certain state first.
class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        quillet::set_local_config_for_tests(quillet::LocalConfig{});
        quillet::set_clock(clock);
        quillet::keystore::set_credential_store_for_tests(
            std::make_shared<quillet::testing::MemoryCredentialStore>());
        quillet::api::clear_cfs_cache_for_tests();
        db::reset_for_tests((db_dir / "broval_edit.db").string());
        db::create();
        server.add_token(kToken, kUser);
        server.start();
        // The user row stores the server's URL, port included, so the server is started before the
        // row is made.
        uid = *db::add_cfs_user(kUser, server.base_url(), kDevice);
        quillet::keystore::set_access_token(kDevice, kToken);
        // Emptied so that offline_notices() counts only what the test itself causes.
        quillet::notify::notify_queue().clear();
        store = std::make_unique<quillet::QuilletFileStore>();
        // The channel name is captured by value as a pointer to a string literal, which stays
        // valid as long as the program runs.
        for (const char* channel : {"pause", "resume"})
            bus.subscribe(channel, [this, channel] {
                // The callback can run on another thread than the test, for example when the
                // network monitor brings the service back, so the list is guarded.
                std::lock_guard g(m);
                published.push_back(channel);
            });
    }
    void TearDown() override {
        // The monitor goes first because it works on the store by reference, and the server stops
        // only when neither of them can call it any more.
        monitor.reset();
        store.reset();
        server.stop();
        quillet::api::clear_cfs_cache_for_tests();
        quillet::keystore::set_credential_store_for_tests(nullptr);
        db::reset_for_tests();
        quillet::notify::notify_queue().clear();
        quillet::set_clock(nullptr);
        quillet::set_local_config_for_tests(std::nullopt);
    }

    // A downloaded copy in a folder of its own, the same file on the server, registered.
    fs::path edit(const std::string& name) {
        // The folder name is made from the file name, so a.txt lies in "Ma.txt" and two copies
        // never share a folder.
        const fs::path local = fs::path(quillet::get_temp_folder()) / ("M" + name) / name;
        write_file(local, "version 1 of " + name);
        // The time is set before the copy is registered, so the first sweep finds it unchanged and
        // uploads nothing.
        set_mtime(local, kT0);
        server.put_file("/docs/" + name, "version 1 of " + name);
        store->add_file(local.string(), "/docs/" + name, uid);
        return local;
    }
    // Saves at a time the test chooses. A save counts as new when its second differs from the
    // recorded one, so each call in a test uses a later `sec`.
    void save(const fs::path& local, const std::string& content, std::int64_t sec) {
        write_file(local, content);
        set_mtime(local, sec);
    }
    // Returns a copy made under the lock, so the caller can compare it while the callback goes on
    // adding.
    std::vector<std::string> channels() {
        std::lock_guard g(m);
        return published;
    }
    // The shared pointer keeps the record usable after the store has dropped it; null means the
    // store no longer lists the copy.
    std::shared_ptr<quillet::QuilletFile> file_of(const fs::path& local) {
        for (const auto& f : store->get_quillet_files())
            if (f->local_path == local.string()) return f;
        return nullptr;
    }
    // Offline notices queued since the test began.
    int offline_notices() {
        // Empties the queue and throws away entries with other titles. The count is kept in
        // `notices` from call to call, so a test expects running totals: 0, 1, 1, 2.
        while (auto entry = quillet::notify::notify_queue().get(0))
            if (entry->data && entry->data->at("title") == "No internet connection") ++notices;
        return notices;
    }
    int notices = 0;
    // Counts the content POSTs for a.txt and b.txt together, the only names the tests pass to
    // edit().
    std::size_t uploads() const { return server.requests_to("/api/v1/fs-content/docs/a.txt", "POST").size() +
                                         server.requests_to("/api/v1/fs-content/docs/b.txt", "POST").size(); }

    quillet::testing::ScopedHome home;
    quillet::testing::TempDir db_dir;
    quillet::testing::LogCapture logs;
    std::shared_ptr<quillet::testing::FakeClock> clock =
        std::make_shared<quillet::testing::FakeClock>(1'700'000'000.0);
    FakeFileServer server{{.cert_file = test_pki("server-chain.pem"),
                           .key_file = test_pki("server-key.pem")}};
    std::int64_t uid = 0;
    quillet::EngineBus bus;
    std::unique_ptr<quillet::QuilletFileStore> store;
    std::unique_ptr<quillet::Monitor> monitor;
    std::mutex m;
    std::vector<std::string> published;
};

// Covers the full circle: a failed sweep publishes "pause", the network monitor's probes publish
// "resume", and the next sweep uploads what was saved in between.
TEST_F(MonitorTest, AnUnreachableServerPausesEverythingAndTheSavedChangeGoesUpWhenItIsBack) {
    const auto a = edit("a.txt");
    const auto b = edit("b.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    monitor->tick_active();  // observes both copies
    save(a, "version 2 of a.txt", kT0 + 100);
    save(b, "version 2 of b.txt", kT0 + 100);
    // The user row points at this port, so the second server has to listen on the same one and
    // carry on with the same stored files.
    const int port = server.port();
    const fs::path files = server.store();
    server.stop();
    clock->advance(1);
    monitor->tick_active();
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Going offline"));
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Network state changed to: disabled"));
    EXPECT_EQ(channels(), std::vector<std::string>{"pause"});
    // The sweep stopped at the first file: the other one was not even observed again.
    const int observed = (file_of(a)->local_file_status.mtime == kT0 + 100) +
                         (file_of(b)->local_file_status.mtime == kT0 + 100);
    // Which file comes first is left open: the sum is 1 whether a or b was observed, and it would
    // be 2 if the sweep had gone on.
    EXPECT_EQ(observed, 1);

    // The server comes back; the network monitor probes every 30 s while it fails, then three
    // good probes 3 s apart bring the service back online.
    FakeFileServer again({.cert_file = test_pki("server-chain.pem"),
                          .key_file = test_pki("server-key.pem"),
                          .port = port,
                          .store = files});
    // Tokens belong to one server object, so the new server has to be told again.
    again.add_token(kToken, kUser);
    again.start();
    // Each turn moves the fake clock by 3 s and then gives the probing thread up to 20 ms of real
    // time to react. A failed probe's 30 s wait takes ten turns, and 200 turns cover 600 s, so a
    // monitor that never recovers ends the loop instead of hanging the test.
    for (int i = 0; i < 200 && channels().size() < 2; ++i) {
        clock->advance(3);
        quillet::testing::eventually([&] { return channels().size() >= 2; },
                                     std::chrono::milliseconds(20));
    }
    // Exactly one of each: the failed probes in between publish nothing.
    ASSERT_EQ(channels(), (std::vector<std::string>{"pause", "resume"}));
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Network state changed to: enabled"));
    EXPECT_GE(again.requests_to("/downloads/test/bv-client-check.txt").size(), 3u);

    clock->advance(1);
    monitor->tick_active();
    // Both changes arrive, also the one of the file that the interrupted sweep never reached.
    EXPECT_EQ(again.file_content("/docs/a.txt"), "version 2 of a.txt");
    EXPECT_EQ(again.file_content("/docs/b.txt"), "version 2 of b.txt");
}

// The sweeps asked for at 0, 10, 20 and 30 s go through, and the one at 5 s is dropped.
TEST_F(MonitorTest, OfflineEachNewSavedVersionIsAnnouncedOnceAtMostEveryTenSeconds) {
    const auto a = edit("a.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    monitor->tick_passive();  // the first sweep goes through at once
    EXPECT_EQ(offline_notices(), 0);
    save(a, "offline 1", kT0 + 10);
    clock->advance(5);
    monitor->tick_passive();  // throttled
    EXPECT_EQ(offline_notices(), 0);
    // 5 + 5 s makes exactly ten since the last real sweep, which is already enough, and the save
    // made in between is announced now.
    clock->advance(5);
    monitor->tick_passive();
    EXPECT_EQ(offline_notices(), 1);
    clock->advance(10);
    monitor->tick_passive();  // nothing new
    EXPECT_EQ(offline_notices(), 1);
    save(a, "offline 2", kT0 + 20);
    clock->advance(10);
    monitor->tick_passive();
    EXPECT_EQ(offline_notices(), 2);
    EXPECT_EQ(uploads(), 0u);  // no server call while offline
}

TEST_F(MonitorTest, APausingFileIsSkippedUnobservedAndADiscardedOneLeavesTheDatabaseAtOnce) {
    const auto a = edit("a.txt");
    const auto b = edit("b.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    // Holding the record itself allows its retry timer to be set directly and its fields to be
    // read without another lookup.
    auto fa = file_of(a);
    fa->push_retry.delay();  // waits 8 s
    monitor->tick_active();
    // A `checked` of 0 shows that the pause is tested before the file is looked at, not only
    // before it is sent.
    EXPECT_EQ(fa->local_file_status.checked, 0);
    EXPECT_GT(file_of(b)->local_file_status.checked, 0);

    // b's copy vanishes: after more than 60 s it is discarded, its row deleted in that sweep.
    fs::remove(b);
    // The first tick, at 1 s, notes the copy as missing. At 61 s it has been missing for 60 s,
    // which is not yet enough; the 62nd tick makes it 61 s and discards the record. The 8 s pause
    // of a.txt ends on the way, so that file is swept again and must stay.
    for (int i = 0; i < 62; ++i) {
        clock->advance(1);
        monitor->tick_active();
    }
    bool row = false;
    // The first column of a row is the local path.
    for (const auto& r : db::get_all_files())
        if (std::get<0>(r) == b.string()) row = true;
    EXPECT_FALSE(row);
    EXPECT_EQ(file_of(b), nullptr);  // gone from the set at the next merge
    EXPECT_NE(file_of(a), nullptr);
}

// Breaks the database under a running monitor: one file's error must not end the sweep before the
// other file has had its turn.
TEST_F(MonitorTest, AnUnexpectedErrorOfOneFileIsLoggedAndTheOthersGoOn) {
    const auto a = edit("a.txt");
    const auto b = edit("b.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    // This sweep still has its table, so both records are in a normal state before the failure
    // begins.
    monitor->tick_active();
    save(a, "version 2 of a.txt", kT0 + 100);
    save(b, "version 2 of b.txt", kT0 + 100);
    // Every commit of a record fails from now on.
    sqlite3* other = nullptr;
    // A second connection to the same database file changes it behind the store's back, and it is
    // closed before the sweep so that it holds no lock.
    ASSERT_EQ(sqlite3_open((db_dir / "broval_edit.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE fsfile", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    clock->advance(1);
    monitor->tick_active();
    // Both POSTs went out, so the error comes after the upload, when the record is written.
    EXPECT_EQ(uploads(), 2u);
    // The order of the files is not fixed, so the lines are added up: one per file makes 2. The
    // text is built after the sweep because to_string() includes the current status.
    EXPECT_EQ(logs.count("ERROR", quillet::CTX_MONITOR,
                         "Cannot process " + file_of(a)->to_string() + " continue") +
                  logs.count("ERROR", quillet::CTX_MONITOR,
                             "Cannot process " + file_of(b)->to_string() + " continue"),
              2);
}

// No copy is registered, so there is no failing file to ask the server about; _ping() then answers
// true and logs that it skipped the request.
TEST_F(MonitorTest, WithoutAFailingFileThePingReportsOnline) {
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    EXPECT_TRUE(monitor->_ping());
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Skipping ping - resume"));
}

}  // namespace
