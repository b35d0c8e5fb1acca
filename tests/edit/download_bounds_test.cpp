// An edit whose download cannot be kept: too large for the disk, past its bound, or ended because
// the service stops. The start answers as a failed download, tells the user, opens nothing and
// leaves no folder, file or record behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "edit/start.hpp"
#include "http_client/small_disk.hpp"
#include "support/edit_fixture.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillet::EditRequest;
using quillet::EditResult;
using quillet::EditStarter;
using quillet::testing::eventually;

constexpr const char* kBig = "/docs/big.bin";

class EditDownloadBounds : public quillet::testing::EditFixture {
  protected:
    void SetUp() override {
        EditFixture::SetUp();
        starter = std::make_unique<EditStarter>(
            make_store(), [this](const std::string& path) { opened.push_back(path); }, stop);
        temp = quillet::get_temp_folder(true);
    }
    void TearDown() override {
        starter.reset();
        EditFixture::TearDown();
    }

    EditRequest request(const std::string& fs_path) const {
        return {.cfs_url = cfs_url, .fs_path = fs_path, .user = kUser, .cookies = "{}"};
    }
    std::size_t downloads(const std::string& fs_path) const {
        return server->requests_to("/api/v1/fs-content" + fs_path, "GET").size();
    }
    // The start failed as a download: nothing opened, recorded or left in the temporary folder.
    void expect_nothing_kept(const EditResult& result, int status = 500) {
        EXPECT_EQ(result.kind, EditResult::Kind::failed);
        EXPECT_EQ(result.http_status, status);
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(records.all().empty());
        EXPECT_TRUE(fs::is_empty(temp)) << temp;
    }

    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> opened;
    std::unique_ptr<EditStarter> starter;
    std::string temp;
};

TEST_F(EditDownloadBounds, AFileLargerThanTheFreeSpaceIsNotDownloaded) {
    server->put_file(kBig, quillet::testing::varied_bytes(2 * 1024 * 1024));
    EditResult result;
    bool disk_left_empty = false;
    const std::string refused = quillet::testing::on_small_disk(temp, 1024 * 1024, [&] {
        result = starter->start(request(kBig));
        disk_left_empty = fs::is_empty(temp);
    });
    if (!refused.empty()) GTEST_SKIP() << "no private tmpfs here: " << refused;

    expect_nothing_kept(result);
    EXPECT_TRUE(disk_left_empty);
    EXPECT_EQ(downloads(kBig), 1u);
    EXPECT_EQ(popups(), (std::vector<std::string>{"Downloading from Broval", "Opening Failed"}));
    EXPECT_EQ(
        lines_with("Cannot download '/docs/big.bin': not enough disk space for 2097152 bytes"), 1);
}

TEST_F(EditDownloadBounds, AGzipAnswerThatInflatesPastItsBoundIsNotOpened) {
    // 64 MiB of zeros arrive as about 64 KiB: past both 32 times that and 16 MiB more.
    server->script({.path = std::string("/api/v1/fs-content") + kBig,
                    .method = "GET",
                    .body = std::string(64 * 1024 * 1024, '\0'),
                    .gzip = true});
    const EditResult result = starter->start(request(kBig));

    expect_nothing_kept(result);
    EXPECT_EQ(popups(), (std::vector<std::string>{"Downloading from Broval", "Opening Failed"}));
    EXPECT_EQ(lines_with("Cannot download '/docs/big.bin': download larger than "), 1);
}

TEST_F(EditDownloadBounds, StoppingTheServiceEndsADownloadInProgressAndLaterOnes) {
    const std::string content = std::string("/api/v1/fs-content") + kBig;
    server->put_file(kBig, "content\n");
    // The answer is held far longer than the test: only the stop can end the download.
    server->script({.path = content,
                    .method = "GET",
                    .action = quillet::testing::ScriptAction::pass,
                    .delay = 3600,
                    .times = 1});
    struct Release {
        quillet::testing::FakeFileServer& server;
        ~Release() { server.release_waits(); }
    } release{*server};

    std::future<EditResult> held =
        std::async(std::launch::async, [&] { return starter->start(request(kBig)); });
    ASSERT_TRUE(eventually([&] { return downloads(kBig) == 1; }));
    stop->store(true);
    // The flag is seen at the transfer's next progress call, about a second later; the bound only
    // keeps a broken test from hanging.
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    expect_nothing_kept(held.get());
    EXPECT_EQ(lines_with("Download of '/docs/big.bin' ended: the service is stopping"), 1);

    // A start after the stop asks the server nothing.
    expect_nothing_kept(starter->start(request(kBig)), 503);
    EXPECT_EQ(downloads(kBig), 1u);
    EXPECT_EQ(lines_with("Not downloading '/docs/big.bin': the service is stopping"), 1);
}

}  // namespace
