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

#include "const/client_const.hpp"
#include "db/db.hpp"
#include "edit/monitor.hpp"
#include "edit/quillet_file.hpp"
#include "edit/store.hpp"
#include "engine/bus.hpp"
#include "fake_server.hpp"
#include "notify/notify.hpp"
#include "support/edit_fixture.hpp"
#include "support/fake_clock.hpp"
#include "task/task.hpp"
#include "util/hold_watch.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quillet::db;
using quillet::testing::FakeFileServer;
using quillet::testing::ScriptAction;
using quillet::testing::set_mtime;
using quillet::testing::test_pki;
using quillet::testing::write_file;

constexpr std::int64_t kT0 = 1'699'999'000;

class MonitorTest : public quillet::testing::EditFixture {
  protected:
    void SetUp() override {
        EditFixture::SetUp();
        make_store();
        for (const char* channel : {"pause", "resume"})
            bus.subscribe(channel, [this, channel] {
                std::lock_guard g(m);
                published.push_back(channel);
            });
    }
    void TearDown() override {
        monitor.reset();
        EditFixture::TearDown();
    }

    // A downloaded copy in a folder of its own, the same file on the server, registered.
    fs::path edit(const std::string& name) {
        const fs::path local = fs::path(quillet::get_temp_folder()) / ("M" + name) / name;
        write_file(local, "version 1 of " + name);
        set_mtime(local, kT0);
        server->put_file("/docs/" + name, "version 1 of " + name);
        store->add_file(downloaded(local, "/docs/" + name, uid));
        return local;
    }
    void save(const fs::path& local, const std::string& content, std::int64_t sec) {
        write_file(local, content);
        set_mtime(local, sec);
    }
    std::vector<std::string> channels() {
        std::lock_guard g(m);
        return published;
    }
    // Offline notices queued since the test began.
    int offline_notices() {
        while (auto entry = quillet::notify::notify_queue().get(0))
            if (entry->data && entry->data->at("title") == "No internet connection") ++notices;
        return notices;
    }
    int notices = 0;
    std::size_t uploads() const {
        return server->requests_to("/api/v1/fs-content/docs/a.txt", "POST").size() +
               server->requests_to("/api/v1/fs-content/docs/b.txt", "POST").size();
    }

    quillet::EngineBus bus;
    std::unique_ptr<quillet::Monitor> monitor;
    std::mutex m;
    std::vector<std::string> published;
};

TEST_F(MonitorTest, AnUnreachableServerPausesEverythingAndTheSavedChangeGoesUpWhenItIsBack) {
    const auto a = edit("a.txt");
    const auto b = edit("b.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    monitor->tick_active();  // observes both copies
    save(a, "version 2 of a.txt", kT0 + 100);
    save(b, "version 2 of b.txt", kT0 + 100);
    const int port = server->port();
    const fs::path files = server->store();
    server->stop();
    clock->advance(1);
    monitor->tick_active();
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Going offline"));
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Network state changed to: disabled"));
    EXPECT_EQ(channels(), std::vector<std::string>{"pause"});
    EXPECT_TRUE(store->offline());  // the page is told each file waits for the network
    // The sweep stopped at the first file: the other one was not even observed again.
    const int observed = (file_of(a)->local_file_status().mtime == kT0 + 100) +
                         (file_of(b)->local_file_status().mtime == kT0 + 100);
    EXPECT_EQ(observed, 1);

    // The server comes back; the network monitor probes every 30 s while it fails, then three
    // good probes 3 s apart bring the service back online.
    FakeFileServer again({.cert_file = test_pki("server-chain.pem"),
                          .key_file = test_pki("server-key.pem"),
                          .port = port,
                          .store = files});
    again.add_token(kToken, kUser);
    again.start();
    for (int i = 0; i < 200 && channels().size() < 2; ++i) {
        clock->advance(3);
        quillet::testing::eventually([&] { return channels().size() >= 2; },
                                     std::chrono::milliseconds(20));
    }
    ASSERT_EQ(channels(), (std::vector<std::string>{"pause", "resume"}));
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Network state changed to: enabled"));
    EXPECT_FALSE(store->offline());
    EXPECT_GE(again.requests_to("/downloads/test/bv-client-check.txt").size(), 3u);

    clock->advance(1);
    monitor->tick_active();
    EXPECT_EQ(again.file_content("/docs/a.txt"), "version 2 of a.txt");
    EXPECT_EQ(again.file_content("/docs/b.txt"), "version 2 of b.txt");
}

TEST_F(MonitorTest, OfflineEachNewSavedVersionIsAnnouncedOnceAtMostEveryTenSeconds) {
    const auto a = edit("a.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    monitor->tick_passive();  // the first sweep goes through at once
    EXPECT_EQ(offline_notices(), 0);
    save(a, "offline 1", kT0 + 10);
    clock->advance(5);
    monitor->tick_passive();  // throttled
    EXPECT_EQ(offline_notices(), 0);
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

TEST(OfflineMonitorThrottlerTest, TheTenSecondsAreMeasuredOnTheMonotonicClock) {
    quillet::testing::FakeClock c;
    quillet::OfflineMonitorThrottler throttler(c);
    EXPECT_FALSE(throttler.skip_fs_update());  // the first sweep goes through at once

    c.set_wall(c.time() - 3 * 3600);  // the wall clock steps back 3 h
    c.advance(9);
    EXPECT_TRUE(throttler.skip_fs_update());
    c.advance(1);
    EXPECT_FALSE(throttler.skip_fs_update());

    c.set_wall(c.time() + 6 * 3600);  // and forward 6 h
    EXPECT_TRUE(throttler.skip_fs_update());
    c.advance(10);
    EXPECT_FALSE(throttler.skip_fs_update());

    throttler.reset_offline_notifications();  // going offline again: the next sweep at once
    EXPECT_FALSE(throttler.skip_fs_update());
    EXPECT_TRUE(throttler.skip_fs_update());
}

TEST_F(MonitorTest, APausingFileIsSkippedUnobservedAndADiscardedOneLeavesTheDatabaseAtOnce) {
    const auto a = edit("a.txt");
    const auto b = edit("b.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    auto fa = file_of(a);
    // A refused upload of a's new version makes a's next pass wait 8 s.
    server->script(
        {.path = "/api/v1/fs-content/docs/a.txt", .method = "POST", .status = 500, .times = 1});
    save(a, "version 2 of a.txt", kT0 + 100);
    monitor->tick_active();
    ASSERT_EQ(fa->push_retry().attempt, 1);
    const double a_checked = fa->local_file_status().checked;
    const double b_checked = file_of(b)->local_file_status().checked;
    clock->advance(1);
    monitor->tick_active();
    EXPECT_EQ(fa->local_file_status().checked, a_checked);
    EXPECT_GT(file_of(b)->local_file_status().checked, b_checked);

    // b's copy vanishes: after more than 60 s it is discarded, its row deleted in that sweep.
    fs::remove(b);
    for (int i = 0; i < 62; ++i) {
        clock->advance(1);
        monitor->tick_active();
    }
    bool row = false;
    for (const auto& r : records.all())
        if (r.local_path == b.string()) row = true;
    EXPECT_FALSE(row);
    EXPECT_EQ(file_of(b), nullptr);  // gone from the set at the next merge
    EXPECT_NE(file_of(a), nullptr);
}

TEST_F(MonitorTest, AnUnexpectedErrorOfOneFileIsLoggedAndTheOthersGoOn) {
    const auto a = edit("a.txt");
    const auto b = edit("b.txt");
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    monitor->tick_active();
    save(a, "version 2 of a.txt", kT0 + 100);
    save(b, "version 2 of b.txt", kT0 + 100);
    // Every commit of a record fails from now on.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((db_dir / "broval_edit.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE fsfile", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    clock->advance(1);
    monitor->tick_active();
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(logs.count("ERROR", quillet::CTX_MONITOR,
                         "Cannot process " + file_of(a)->to_string() + " continue") +
                  logs.count("ERROR", quillet::CTX_MONITOR,
                             "Cannot process " + file_of(b)->to_string() + " continue"),
              2);
}

TEST_F(MonitorTest, WithoutAFailingFileThePingReportsOnline) {
    monitor = std::make_unique<quillet::Monitor>(bus, *store);
    EXPECT_TRUE(monitor->_ping());
    EXPECT_TRUE(logs.has("INFO", quillet::CTX_MONITOR, "Skipping ping - resume"));
}

}  // namespace

TEST_F(MonitorTest, ASaveSeenAsItHappensGoesUpWithoutWaitingForTheNextSweep) {
    // Sweeps an hour apart on the fake clock, which never moves here: only the save can start
    // the sweep that uploads it.
    quillet::HoldWatcher watcher(*clock);
    services.holds = &watcher;
    make_store();
    const auto a = edit("a.txt");
    {
        auto handler = std::make_shared<quillet::Monitor>(bus, *store);
        quillet::BackgroundTask task(bus, handler, quillet::periodic(3600, 0), {}, "MONITOR");
        task.start();
        ASSERT_TRUE(
            quillet::testing::eventually([&] { return watcher.activity(a.string()).watched; }));
        save(a, "version 2 of a.txt", kT0 + 100);
        EXPECT_TRUE(quillet::testing::eventually(
            [&] { return server->file_content("/docs/a.txt") == "version 2 of a.txt"; }));
        task.stop();
    }
    store.reset();
    services.holds = nullptr;
}
