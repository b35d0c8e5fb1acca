// Many pages at once: parallel edit requests and status polls while the monitor uploads.
#include <atomic>
#include <thread>

#include "client/api_fixture.hpp"
#include "edit/monitor.hpp"

using namespace quillet;
using namespace quillet::testing;
namespace fs = std::filesystem;

namespace {

using LoadTest = ApiFixture;

// Runs in three stages: parallel edits, then saved copies, then polls that compete with the
// monitor's uploads. Each stage relies on the one before having fully succeeded.
TEST_F(LoadTest, ParallelEditsAndStatusPollsWhileTheMonitorUploadsAllEndRight) {
    signed_in_user();
    constexpr int kFiles = 50;
    constexpr int kPollers = 200;
    for (int i = 0; i < kFiles; ++i)
        server_.put_file("/load/f" + std::to_string(i) + ".txt", "original " + std::to_string(i));

    // 50 edits at once, each for another file.
    std::vector<std::int64_t> tokens(kFiles, -1);
    {
        std::vector<std::thread> editors;
        for (int i = 0; i < kFiles; ++i)
            editors.emplace_back([&, i] {
                auto answer = post_json("/quillet/edit",
                                        edit_body("/load/f" + std::to_string(i) + ".txt"));
                if (answer.is_object() && answer.value("status", "") == "success")
                    tokens[i] = answer["token"].get<std::int64_t>();
            });
        for (auto& t : editors) t.join();
    }
    for (int i = 0; i < kFiles; ++i) ASSERT_GE(tokens[i], 0) << "edit " << i;
    // A set drops duplicates, so a size of 50 proves that no two edits were given the same token.
    EXPECT_EQ(std::set<std::int64_t>(tokens.begin(), tokens.end()).size(), size_t(kFiles));
    ASSERT_EQ(edit_folders().size(), size_t(kFiles));

    // The user saves every copy; the monitor sweeps while 200 pages poll all the tokens.
    for (const auto& row : EditRepository(db::process_database()).all()) {
        const fs::path copy = row.local_path;
        // The text is built from the copy's file name, so f7.txt holds "saved f7.txt", which is
        // what the wait below expects on the server.
        write_file(copy, "saved " + copy.filename().string());
    }
    Monitor monitor(bus_, *store_);
    std::atomic<bool> stop{false};
    // Sweeps every 20 ms or so until stop is set, so uploads overlap with the polls.
    std::thread sweeper([&] {
        while (!stop) {
            monitor.tick_active();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<int> good_polls{0}, bad_polls{0};
    // Shared by reference among all pollers, which only read it.
    nlohmann::json poll{{"tokens", tokens}};
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p)
        pollers.emplace_back([&] {
            int status = 0;
            auto answer = post_json("/quillet/status", poll, &status);
            // The status is tested first, so the body of a failed request is not examined. The
            // list size has only an upper bound, as uploads are going on meanwhile.
            const bool ok = status == 200 && answer.value("status", "") == "success" &&
                            answer["file_status"].is_array() &&
                            answer["file_status"].size() <= size_t(kFiles);
            (ok ? good_polls : bad_polls)++;
        });
    for (auto& t : pollers) t.join();
    // The sweeper must still be running here, since its ticks carry the remaining uploads.
    const bool all_uploaded = eventually(
        [&] {
            for (int i = 0; i < kFiles; ++i)
                if (server_.file_content("/load/f" + std::to_string(i) + ".txt") !=
                    "saved f" + std::to_string(i) + ".txt")
                    return false;
            return true;
        },
        std::chrono::seconds(60));
    // Stopped and joined before the results are checked, because destroying a thread that is still
    // joinable ends the process.
    stop = true;
    sweeper.join();
    EXPECT_TRUE(all_uploaded);
    EXPECT_EQ(good_polls.load(), kPollers);
    EXPECT_EQ(bad_polls.load(), 0);
}

}  // namespace
