/*
 * Checks the road a notification takes: send_message and put place entries on one process-wide
 * queue, and each tick of a Notify handler takes one off and shows it through a Systray whose back
 * end only records. The fixture empties that queue before and after a test, because entries left
 * behind would turn up in the next one. It also installs a RecordingClock, so a tick that waits on
 * an empty queue ends when the test moves the time or queues an entry. Tests that tick on another
 * thread first wait until the clock has recorded that thread's wait, and only then act.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "const/client_const.hpp"
#include "dataguard/dataguard.hpp"
#include "engine/bus.hpp"
#include "notify/notify.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "systray/systray.hpp"
#include "task/recording_clock.hpp"
#include "util/clock.hpp"

using namespace quillet;
using namespace quillet::notify;
using quillet::testing::eventually;
using quillet::testing::LogCapture;
using quillet::testing::RecordingClock;

namespace {

// A pop-up as the tray was asked to show it: (title, text).
using Shown = std::pair<std::string, std::string>;

// The mutex guards both lists, because a background task may show pop-ups while the test looks at
// them. Tests read the lists directly only when no other thread is ticking, and go through shown()
// otherwise.
class RecordingTray : public SystrayBackend {
  public:
    void start() override {}
    // The lock ends with the inner block because show_popup takes the same mutex, which is not
    // recursive; holding it across the call would deadlock. The subject is recorded first, so it
    // stays in the list even when show_popup then throws.
    void show_file_popup(const TrayPopup& popup) override {
        {
            std::lock_guard g(m);
            subjects.emplace_back(popup.file, popup.show_folder);
        }
        show_popup(popup.title, popup.message);
    }
    void show_popup(const std::string& title, const std::string& message) override {
        std::lock_guard g(m);
        // Thrown before the pop-up is recorded, so a failed message leaves nothing in popups.
        if (fail) throw std::runtime_error("tray gone");
        popups.emplace_back(title, message);
    }
    // Returns a copy made under the lock, so the caller can compare it while the task thread goes
    // on adding.
    std::vector<Shown> shown() {
        std::lock_guard g(m);
        return popups;
    }
    std::mutex m;
    std::vector<Shown> popups;
    // (file, folder to show) of each pop-up about a file.
    std::vector<std::pair<std::string, std::string>> subjects;
    // Atomic because the test thread flips it without taking the mutex.
    std::atomic<bool> fail{false};
};

class NotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        notify_queue().clear();
        set_clock(clock);
    }
    void TearDown() override {
        set_clock(nullptr);
        notify_queue().clear();
    }
    // Takes the next entry without waiting.
    std::optional<Entry> take() { return notify_queue().get(0); }

    LogCapture logs;
    EngineBus bus;
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    // Must stay declared before tray: the initializer of tray sets this pointer, and a later
    // declaration would reset it to null afterwards.
    RecordingTray* tray_backend = nullptr;
    // The back end belongs to the Systray once it is moved in, so its raw pointer is taken
    // beforehand and is good only as long as tray lives. The bus is declared earlier because both
    // tray and handler are built with it.
    std::shared_ptr<Systray> tray = [this] {
        auto b = std::make_unique<RecordingTray>();
        tray_backend = b.get();
        return std::make_shared<Systray>(bus, std::move(b));
    }();
    Notify handler{bus, tray};
};

TEST_F(NotifyTest, SendMessageFillsTheCatalogueTexts) {
    struct Case {
        Popup status;
        std::string filename;
        std::optional<std::string> store, subtitle;
        Data extras;
        std::string title, text;
    };
    // A store of nullopt or an empty string is expected to read as "Broval", while "Team" is used
    // as given. In the last row the file name must not be scanned again after insertion: a second
    // pass would turn 100%(store)s%%.txt into 100Broval%.txt.
    const Case cases[] = {
        {Popup::downloading,
         "a.txt",
         std::nullopt,
         std::nullopt,
         {},
         "Downloading from Broval",
         "a.txt is being downloaded from Broval."},
        {Popup::downloaded,
         "a.txt",
         "Broval",
         std::nullopt,
         {},
         "Opening from Broval",
         "a.txt has downloaded successfully."},
        {Popup::uploading,
         "a.txt",
         "",
         std::nullopt,
         {},
         "Saving to Broval",
         "a.txt is being saved to Broval."},
        {Popup::uploaded,
         "a.txt",
         "Broval",
         std::nullopt,
         {},
         "Saved to Broval",
         "a.txt has been saved successfully to Broval."},
        {Popup::upload_failed,
         "b c.docx",
         "Team",
         std::nullopt,
         {},
         "Saving Failed",
         "Failed to save file b c.docx to Team."},
        {Popup::download_failed,
         "a.txt",
         std::nullopt,
         std::nullopt,
         {},
         "Opening Failed",
         "Failed to open file a.txt from Broval."},
        {Popup::give_up_processing,
         "a.txt",
         std::nullopt,
         std::nullopt,
         {},
         "Operation Failed",
         "Operation failed on file a.txt at Broval."},
        {Popup::moving_to_desktop,
         "a.txt",
         "Broval",
         "Quillet could not save a.txt",
         {{"cfs_url", "https://acme.broval.test"}},
         "Quillet could not save a.txt",
         "It has been moved to your Desktop. Please review and upload via "
         "https://acme.broval.test if needed."},
        {Popup::upload_failed_offline,
         "a.txt",
         std::nullopt,
         std::nullopt,
         {},
         "No internet connection",
         "a.txt could not be saved to Broval. Your changes will be uploaded when you are back "
         "online."},
        // A value that looks like a placeholder is inserted as it is.
        {Popup::uploaded,
         "100%(store)s%%.txt",
         "Broval",
         std::nullopt,
         {},
         "Saved to Broval",
         "100%(store)s%%.txt has been saved successfully to Broval."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        send_message(c.status, c.filename, c.store, c.subtitle, c.extras);
        auto e = take();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->cmd, CMD_MESSAGE);
        ASSERT_TRUE(e->data);
        // The whole map is compared, so extras such as cfs_url may appear inside the text but not
        // as keys of their own.
        EXPECT_EQ(*e->data, (Data{{"title", c.title}, {"message", c.text}}));
        // Each message says which file it is about; the rescue message where the work went.
        EXPECT_EQ(e->file, c.filename);
        EXPECT_EQ(e->show_folder, c.status == Popup::moving_to_desktop
                                      ? dataguard::get_move_failed_uploads_location()
                                      : "");
        // A second take finds nothing, so one call queued exactly one entry.
        EXPECT_FALSE(take());
    }
    EXPECT_TRUE(
        dataguard::get_move_failed_uploads_location().ends_with("/Broval Quillet Failed Uploads"));
}

// The two kinds of bad input end differently: an unknown status is logged and dropped without an
// exception, while a known status that lacks a value throws to the caller. The first throwing call
// has no subtitle, the second no cfs_url.
TEST_F(NotifyTest, BadStatusOrMissingValueQueuesNothing) {
    for (int status : {0, 11, -3}) {
        send_message(static_cast<Popup>(status), "a.txt");
        EXPECT_TRUE(logs.has("ERROR", CTX_NOTIFY,
                             "Invalid status code: " + std::to_string(status) + ", 'a.txt'"));
    }
    // A placeholder without a value fails the caller.
    EXPECT_THROW(send_message(Popup::moving_to_desktop, "a.txt", "Broval", std::nullopt,
                              {{"cfs_url", "https://acme.broval.test"}}),
                 std::invalid_argument);
    EXPECT_THROW(send_message(Popup::moving_to_desktop, "a.txt", "Broval", "Could not save"),
                 std::invalid_argument);
    // Still empty after the throwing calls too, so the texts are filled before anything is queued.
    EXPECT_EQ(notify_queue().size(), 0u);
}

TEST_F(NotifyTest, PutQueuesKnownCommandsOnly) {
    put(5, {{"message", "x"}});
    EXPECT_TRUE(logs.has("WARNING", CTX_NOTIFY, "Invalid command: 5"));
    EXPECT_FALSE(take());

    put(CMD_QUIT, {{"message", "dropped"}});
    put(CMD_APP_STARTED, {{"title", "%s started"}, {"message", "%s has started successfully."}});
    auto quit = take();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->cmd, CMD_QUIT);
    EXPECT_FALSE(quit->data);
    auto started = take();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->cmd, CMD_APP_STARTED);
    // The text is queued with its %s untouched; the application name goes in when a tick shows the
    // entry.
    EXPECT_EQ(started->data->at("title"), "%s started");
}

// Five entries need five ticks but give three pop-ups: the quit entry and the message without text
// each use up a tick and show nothing. The entry with no title appears under the application name.
TEST_F(NotifyTest, EachTickShowsOneEntryInOrder) {
    const auto& started = MSG_DICT.at(Popup::app_started);
    put(CMD_APP_STARTED, {{CMD_MESSAGE_TITLE, started.first}, {CMD_MESSAGE_MSG, started.second}});
    put(CMD_MESSAGE, {{"message", "plain"}});
    put(CMD_QUIT);
    put(CMD_MESSAGE, {{"title", "no text"}});
    send_message(Popup::uploaded, "a.txt", "Broval");

    handler.tick_active();
    handler.tick_passive();  // the same while the network is away
    handler.tick_active();
    handler.tick_active();
    handler.tick_active();

    EXPECT_EQ(
        tray_backend->popups,
        (std::vector<Shown>{{"Broval Quillet started", "Broval Quillet has started successfully."},
                            {"Broval Quillet", "plain"},
                            {"Saved to Broval", "a.txt has been saved successfully to Broval."}}));
    // Two subjects for three pop-ups: one pop-up reached the back end through show_popup alone,
    // and one came with an empty file and folder.
    EXPECT_EQ(tray_backend->subjects,
              (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"a.txt", ""}}));
    EXPECT_EQ(notify_queue().size(), 0u);
    EXPECT_TRUE(logs.has("INFO", CTX_NOTIFY, "cmd: 2, data: None"));
    EXPECT_TRUE(logs.has("INFO", CTX_NOTIFY, "cmd: 1, data: {'message': 'plain'}"));
    EXPECT_TRUE(logs.has("INFO", CTX_NOTIFY,
                         "cmd: 1, data: {'message': 'a.txt has been saved successfully to "
                         "Broval.', 'title': 'Saved to Broval'}"));
    EXPECT_EQ(logs.count("ERROR", CTX_NOTIFY, "Message not specified for command: 1"), 1);
    // Quit is consumed without any error.
    EXPECT_EQ(logs.count("ERROR", CTX_NOTIFY, "Message not specified for command: 2"), 0);
}

TEST_F(NotifyTest, TheTrayLearnsWhichFileAPopupIsAboutAndWhereItsRescueWent) {
    send_message(Popup::moving_to_desktop, "plan.txt", "Broval", "Quillet could not save plan.txt",
                 {{"cfs_url", "https://acme.broval.test"}});
    handler.tick_active();
    ASSERT_EQ(tray_backend->shown().size(), 1u);
    EXPECT_EQ(tray_backend->shown()[0].first, "Quillet could not save plan.txt");
    EXPECT_EQ(tray_backend->subjects,
              (std::vector<std::pair<std::string, std::string>>{
                  {"plan.txt", dataguard::get_move_failed_uploads_location()}}));
}

TEST_F(NotifyTest, AnEmptyQueueMakesATickWaitOneSecond) {
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // The clock files its waits under the thread's name, so the name has to be set before the
        // tick starts waiting.
        pthread_setname_np(pthread_self(), "consumer");
        handler.tick_active();
        done = true;
    });
    // Time may move only once the wait is recorded. Advancing earlier could pass before the
    // consumer's deadline is set, and the join below would then never return. The two steps of 0.5
    // add up to the full second.
    ASSERT_TRUE(eventually([&] { return clock->waits("consumer").size() == 1; }));
    clock->advance(0.5);
    clock->advance(0.5);
    consumer.join();
    EXPECT_TRUE(done);
    EXPECT_DOUBLE_EQ(clock->waits("consumer")[0].seconds, 1);
    EXPECT_TRUE(tray_backend->popups.empty());

    // An entry put during the wait ends it at once, without the clock moving.
    std::thread waiting([&] {
        pthread_setname_np(pthread_self(), "consumer");
        handler.tick_active();
    });
    // The second thread uses the same name, so its wait is number two in the same list.
    ASSERT_TRUE(eventually([&] { return clock->waits("consumer").size() == 2; }));
    put(CMD_MESSAGE, {{"title", "t"}, {"message", "m"}});
    waiting.join();
    EXPECT_EQ(tray_backend->popups, (std::vector<Shown>{{"t", "m"}}));
}

TEST_F(NotifyTest, ATrayFailureLosesOnlyThatMessage) {
    put(CMD_MESSAGE, {{"message", "first"}});
    put(CMD_MESSAGE, {{"message", "second"}});
    // The task shares ownership of its handler, so this test makes its own instead of using the
    // fixture's plain member.
    auto h = std::make_shared<Notify>(bus, tray);
    BackgroundTask task(bus, h, periodic(1, 1), {}, "NOTIFY");
    tray_backend->fail = true;
    task.start();
    ASSERT_TRUE(eventually([&] { return clock->waits("NOTIFY").size() == 1; }));
    clock->advance(1);
    // The tick took "first" off the queue, failed in the tray, and the task sleeps again.
    ASSERT_TRUE(eventually([&] { return clock->waits("NOTIFY").size() == 3; }));
    EXPECT_EQ(logs.count("ERROR", "ENGINE", "Encountered error in NOTIFY tick callback"), 1);
    EXPECT_EQ(notify_queue().size(), 1u);
    // Cleared while the task sleeps, so the failure hits "first" alone and the next tick can show
    // "second".
    tray_backend->fail = false;
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return !tray_backend->shown().empty(); }));
    EXPECT_EQ(tray_backend->shown(), (std::vector<Shown>{{"Broval Quillet", "second"}}));
    // Ends the task's thread while the tray, bus and clock it uses still exist.
    task.stop();
}

// Entries of different threads may interleave in any way, but those of one thread must come out in
// the order they were put. Each text is producer:number, so "2:17" is right only if next[2] is 17,
// which then becomes 18.
TEST_F(NotifyTest, ManyProducersKeepTheirOwnOrder) {
    constexpr int producers = 4, each = 200;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([p] {
            for (int i = 0; i < each; ++i)
                put(CMD_MESSAGE, {{"message", std::to_string(p) + ":" + std::to_string(i)}});
        });
    // All producers finish before the draining starts, so a take that finds nothing means the
    // queue is drained, not that a producer is slow.
    for (auto& t : threads) t.join();
    std::vector<int> next(producers, 0);
    while (auto e = take()) {
        const auto& m = e->data->at("message");
        const int p = std::stoi(m.substr(0, m.find(':')));
        EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[p]++);
    }
    // Each counter must end at 200, which shows that none of the 800 entries was lost.
    EXPECT_EQ(next, std::vector<int>(producers, each));
}

TEST(NotifyFormat, FillHelpersAndQuitAlerts) {
    EXPECT_EQ(fill_named("no placeholders", {}), "no placeholders");
    // A doubled percent sign comes out as a single one, so "50%%" reads "50%".
    EXPECT_EQ(fill_named("%(a)s and %(b)s, 50%%", {{"a", "x"}, {"b", "y"}}), "x and y, 50%");
    EXPECT_THROW(fill_named("%(missing)s", {{"a", "x"}}), std::invalid_argument);
    EXPECT_EQ(fill_positional(ALERT_FILES_OPEN.first, APP_NAME), "Broval Quillet Alert");
    EXPECT_EQ(fill_positional(ALERT_FILES_OPEN.second, "a.txt\nb.docx"),
              "Following files are currently open and will not be saved to Broval. "
              "\n\na.txt\nb.docx\n\n Do you really want to Quit?");
    // The positional form wants exactly one %s for its one value: two placeholders throw, and so
    // does none.
    EXPECT_THROW(fill_positional("%s and %s", "x"), std::invalid_argument);
    EXPECT_THROW(fill_positional("none", "x"), std::invalid_argument);
    EXPECT_STREQ(ALERT_NO_OPEN_FILES, "Do you really want to Quit?");
}

}  // namespace
