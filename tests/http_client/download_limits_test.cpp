// The bounds of downloads against a real TLS server on 127.0.0.1: the free space of the target's
// file system, the size of the body after decoding and the pace of the transfer.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_client/client.hpp"
#include "http_client/small_disk.hpp"
#include "log/log.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"

namespace hc = quillet::http_client;
namespace fs = std::filesystem;
using quillet::testing::eventually;
using quillet::testing::FileSizeLimit;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::varied_bytes;

namespace {

constexpr std::uint64_t MiB = hc::MEGABYTE;

// gzip of `mib` MiB of zeros, made 1 MiB at a time: about a thousandth of that size.
std::string gzip_zeros(std::size_t mib) {
    std::string out;
    const std::string zeros(MiB, '\0');
    httplib::detail::gzip_compressor gz;
    for (std::size_t i = 0; i < mib; ++i)
        gz.compress(zeros.data(), zeros.size(), i + 1 == mib, [&](const char* d, size_t n) {
            out.append(d, n);
            return true;
        });
    return out;
}

// The 2 GiB bomb, made once for the whole program.
const std::string& bomb_2g() {
    static const std::string body = gzip_zeros(2048);
    return body;
}

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

class DownloadLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        quillet::set_local_config_for_tests(quillet::LocalConfig{});
        quillet::log::init(quillet::log::INFO, {.folder = logs.str(), .capture_stderr = false});
        server = std::make_unique<httplib::SSLServer>(test_pki("server-chain.pem").c_str(),
                                                      test_pki("server-key.pem").c_str());
        add_routes();
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->listen_after_bind(); });
        ASSERT_TRUE(eventually([this] { return server->is_running(); }));
    }
    void TearDown() override {
        stopping = true;
        server->stop();
        thread.join();
        quillet::set_clock(nullptr);
        quillet::log::shutdown();
        quillet::set_local_config_for_tests(std::nullopt);
    }

    void add_routes() {
        // `n` bytes with their length declared.
        server->Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(varied_bytes(std::stoul(req.matches[1])), "application/octet-stream");
        });
        // `n` bytes in chunks, no length declared.
        server->Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            auto body = std::make_shared<std::string>(varied_bytes(std::stoul(req.matches[1])));
            res.set_chunked_content_provider(
                "application/octet-stream",
                [body, sent = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
                    const std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - sent);
                    if (n > 0 && !sink.write(body->data() + sent, n)) return false;
                    sent += n;
                    if (sent == body->size()) sink.done();
                    return true;
                });
        });
        // Chunks without end, until the client goes away.
        server->Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    static const std::string block = varied_bytes(64 * 1024);
                    if (stopping || !sink.write(block.data(), block.size())) return false;
                    endless_sent += block.size();
                    return true;
                });
        });
        // gzip of `n` MiB of zeros with its (compressed) length declared; 2048 is the 2 GiB bomb.
        server->Get(R"(/bomb/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t mib = std::stoul(req.matches[1]);
            auto body = mib == 2048 ? std::shared_ptr<const std::string>(&bomb_2g(), [](auto*) {})
                                    : std::make_shared<const std::string>(gzip_zeros(mib));
            res.set_header("Content-Encoding", "gzip");
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(body->data() + offset, length);
                                     });
        });
        // A paced answer without a declared length: the clock moves `silence` seconds, then for
        // each of `steps` steps `step` bytes go out and, once the client has written them to
        // `paced_file`, the clock moves one second. An answer of an earlier `run` gives up.
        server->Get("/paced", [this](const httplib::Request& req, httplib::Response& res) {
            const double silence = std::stod(req.get_param_value("silence"));
            const std::size_t step = std::stoul(req.get_param_value("step"));
            const int steps = std::stoi(req.get_param_value("steps"));
            const int my_run = std::stoi(req.get_param_value("run"));
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, silence, step, steps, my_run, block = varied_bytes(step)](
                    size_t offset, httplib::DataSink& sink) {
                    const auto gone = [&] { return stopping || run != my_run; };
                    if (gone()) return false;
                    if (offset == 0) clock->advance(silence);
                    if (paced_steps == steps) {
                        sink.done();
                        return true;
                    }
                    if (!sink.write(block.data(), block.size())) return false;
                    const std::uint64_t sent = offset + step;
                    eventually([&] { return size_or_zero(paced_file) >= sent || gone(); });
                    if (gone() || size_or_zero(paced_file) < sent) return false;
                    clock->advance(1);
                    ++paced_steps;
                    return true;
                });
        });
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    // Names of the files left in `folder`.
    static std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        return out;
    }

    TempDir logs;
    TempDir dir;
    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> endless_sent{0};
    std::shared_ptr<quillet::testing::FakeClock> clock =
        std::make_shared<quillet::testing::FakeClock>();
    fs::path paced_file;  // set before each run
    std::atomic<int> paced_steps{0};
    std::atomic<int> run{0};
};

}  // namespace

TEST_F(DownloadLimitsTest, ABodyPastItsBoundStopsTheDownloadAndLeavesNothing) {
    // Answers without a declared length are bounded by the setting, read from settings text.
    quillet::set_local_config_for_tests(
        quillet::parse_local_config("max_download_size = 1048576\n", "test"));
    hc::HTTPClient client;
    const std::uint64_t bomb_bound =
        std::max<std::uint64_t>(bomb_2g().size() * 32, bomb_2g().size() + 16 * MiB);
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::uint64_t> bound;  // none: downloaded whole
        std::uint64_t size = 0;              // downloaded whole: its size
    };
    const Case cases[] = {
        {"endless chunks", "/endless", MiB},
        {"chunks up to the setting", "/chunked/1048576", std::nullopt, MiB},
        {"chunks one byte past the setting", "/chunked/1048577", MiB},
        {"gzip inflating 2 MB to 2 GiB", "/bomb/2048", bomb_bound},
        {"gzip within its ratio", "/bomb/8", std::nullopt, 8 * MiB},
        {"declared length past the setting", "/bytes/3145728", std::nullopt, 3 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = (dir / "file.bin").string();
        try {
            // A write past the bound (and the transfer's last block) fails on its own: the bound
            // must stop the body before that.
            FileSizeLimit tripwire(c.bound.value_or(c.size) + MiB);
            auto resp = client.get(url(c.path), {.download_to_path = target});
            ASSERT_FALSE(c.bound.has_value()) << "downloaded whole";
            EXPECT_EQ(fs::file_size(target), c.size);
            fs::remove(target);
        } catch (const hc::DownloadTooLarge& e) {
            ASSERT_TRUE(c.bound.has_value()) << e.what();
            EXPECT_EQ(e.size(), *c.bound);
            EXPECT_EQ(e.curl_code(), 23);
            EXPECT_EQ(std::string(e.what()),
                      "download larger than " + std::to_string(*c.bound) + " bytes");
        } catch (const hc::RequestException& e) {
            ADD_FAILURE() << "not stopped at its bound: " << e.what();
        }
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
    // The endless answer ended with the transfer: the server could send little more than the
    // bound (what the connection's buffers held) before the client went away.
    EXPECT_TRUE(eventually([&] { return endless_sent.load() > 0; }));
    const std::uint64_t sent = endless_sent;
    EXPECT_LT(sent, 64 * MiB);
    EXPECT_NE(read_file(logs / "error.log")
                  .find("Download stopped. Url: " + url("/endless") +
                        ". download larger than 1048576 bytes"),
              std::string::npos);
}

TEST_F(DownloadLimitsTest, TheFreeSpaceOfTheTargetsDiskBoundsTheDownload) {
    const std::size_t disk = 4 * MiB;
    const std::uint64_t margin = disk / 100;  // 1 % of a disk this small
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::uint64_t> refused;  // the size not enough space was found for
        std::uint64_t size = 0;                // downloaded whole: its size
    };
    const Case cases[] = {
        {"declared, fits above the margin", "/bytes/" + std::to_string(disk - margin - 65536),
         std::nullopt, disk - margin - 65536},
        {"declared, one byte into the margin", "/bytes/" + std::to_string(disk - margin + 1),
         disk - margin + 1},
        {"declared, larger than the disk", "/bytes/8388608", 8 * MiB},
        {"not declared, larger than the disk", "/chunked/8388608", std::nullopt},
        {"gzip that inflates past the disk", "/bomb/8", std::nullopt},
    };
    const std::string refused = quillet::testing::on_small_disk(dir.path(), disk, [&] {
        ASSERT_EQ(fs::space(dir.path()).available, disk);
        hc::HTTPClient client;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string target = (dir / "file.bin").string();
            const bool whole = c.size > 0;
            try {
                auto resp = client.get(url(c.path), {.download_to_path = target});
                ASSERT_TRUE(whole) << "downloaded";
                EXPECT_EQ(fs::file_size(target), c.size);
                fs::remove(target);
            } catch (const hc::NotEnoughSpace& e) {
                EXPECT_FALSE(whole) << e.what();
                if (c.refused) {
                    EXPECT_EQ(e.size(), *c.refused);
                }
                EXPECT_EQ(std::string(e.what()).rfind("not enough disk space for " +
                                                          std::to_string(e.size()) + " bytes in '" +
                                                          dir.str() + "': ",
                                                      0),
                          0u)
                    << e.what();
            } catch (const hc::RequestException& e) {
                ADD_FAILURE() << "not refused for its space: " << e.what();
            }
            EXPECT_TRUE(files_in(dir.path()).empty());
            // Nothing is left taking space.
            EXPECT_EQ(fs::space(dir.path()).available, disk);
        }
    });
    if (!refused.empty()) GTEST_SKIP() << "no private tmpfs here: " << refused;
}

TEST_F(DownloadLimitsTest, ADownloadBehindItsPaceEndsAndASteadyOneIsNeverCut) {
    // The process clock moves only when the server has sent a step and the client has written it,
    // so the client sees exactly the pace the server keeps, however busy the machine.
    quillet::set_clock(clock);
    hc::HTTPClient client;
    struct Case {
        std::string name;
        int silence;       // seconds before the first byte
        std::size_t step;  // bytes per second
        int steps;         // seconds of sending
        bool cut;          // ends as too slow
    };
    const Case cases[] = {
        // 4 bytes a second: ends once the 60 s of grace are over.
        {"a drip of 4 bytes/s", 0, 4, 300, true},
        {"half the minimum pace", 0, 8 * 1024, 300, true},
        // The slowest healthy download: 50 s until the first byte, then 16 KiB/s for 150 s.
        {"16 KiB/s after 50 s of silence", 50, 16 * 1024, 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / ("paced-" + std::to_string(run) + ".bin");
        paced_file = fs::path(target.string() + ".downloading");
        paced_steps = 0;
        const double start = clock->monotonic();
        try {
            client.get(url("/paced?silence=" + std::to_string(c.silence) +
                           "&step=" + std::to_string(c.step) + "&steps=" + std::to_string(c.steps) +
                           "&run=" + std::to_string(run)),
                       {.download_to_path = target.string()});
            EXPECT_FALSE(c.cut) << "not cut after " << paced_steps << " s";
            EXPECT_EQ(fs::file_size(target), c.step * c.steps);
        } catch (const hc::Timeout& e) {
            EXPECT_TRUE(c.cut) << e.what();
            EXPECT_EQ(e.curl_code(), 28);
            EXPECT_EQ(std::string(e.what()).rfind("Download too slow: ", 0), 0u) << e.what();
            // Cut as soon as the time is up: grace + bytes / 16 KiB/s, at most a step later.
            const double limit = 60 + static_cast<double>(c.step * paced_steps) / (16 * 1024);
            EXPECT_GE(clock->monotonic() - start, limit - 1);
            EXPECT_LE(clock->monotonic() - start, limit + 3);
        } catch (const hc::RequestException& e) {
            ADD_FAILURE() << e.what();
        }
        ++run;
        fs::remove(target);
    }
}
