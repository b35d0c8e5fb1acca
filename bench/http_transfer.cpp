// Download and upload of a large file through the file-server client against curl, side by
// side, on the same TLS server on 127.0.0.1.
//
//   bench_http_transfer --server-bin PATH --pki DIR [--size-mb N] [--runs N] [--dir DIR]
//
// Starts the fake file server program (a child process, so that its memory is not ours) with a
// file of N MiB of varied bytes, then in each run:
//   - Broval::get_file of the file, and "curl -o" of the same URL with the same OAuth header;
//   - Broval::post_file of it, and "curl --data-binary @file", once to a stored path (the server
//     writes and syncs the file, which makes disk speed part of the figure) and once to a path
//     scripted to answer 200 without storing anything (the transfer alone);
// alternating which side goes first, checks every stored copy against the source and prints the
// median time, the throughput of each way, the ratio to curl, and how much this process's resident
// memory grew during each of our transfers (peak VmHWM, reset before each transfer through
// /proc/self/clear_refs, minus VmRSS at the start).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/cfs.hpp"
#include "bench_support.hpp"
#include "db/db.hpp"
#include "keystore/credential_store.hpp"
#include "keystore/keystore.hpp"
#include "support/memory_credential_store.hpp"
#include "log/log.hpp"
#include "util/files.hpp"


namespace fs = std::filesystem;

namespace {

using bench::make_source;
using bench::median;
using bench::run;
using bench::seconds_of;
using bench::spawn;

constexpr const char* kUser = "bench";
constexpr const char* kDevice = "6a0f4a58-37e1-4f7c-9a55-0d6a3c1e2b90";
constexpr const char* kToken = "bench-token-1";


// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    throw std::runtime_error(std::string("no ") + field + " in /proc/self/status");
}

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    if (!out.flush()) throw std::runtime_error("cannot reset VmHWM through /proc/self/clear_refs");
}

// Runs `fn` and returns (seconds, growth of resident memory in KiB over the start).
std::pair<double, long> measured(const std::function<void()>& fn) {
    reset_peak();
    const long before = status_kib("VmRSS");
    const double secs = seconds_of(fn);
    return {secs, status_kib("VmHWM") - before};
}

// The fake file server as a child process, stopped with the object.
class ServerProcess {
  public:
    ServerProcess(const std::string& bin, const fs::path& store, const std::string& pki,
                  const fs::path& port_file) {
        pid_ = spawn({bin, "--port", "0", "--port-file", port_file.string(), "--store",
                      store.string(), "--cert", pki + "/server-chain.pem", "--key",
                      pki + "/server-key.pem", "--user-token", std::string(kUser) + "=" + kToken});
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(port_file);
            int port = 0;
            if (in >> port && port > 0) {
                url_ = "https://127.0.0.1:" + std::to_string(port);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error("the fake file server did not start");
    }
    ~ServerProcess() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    const std::string& url() const { return url_; }

  private:
    pid_t pid_ = -1;
    std::string url_;
};

struct Series {
    std::vector<double> secs;
    std::vector<double> growth_kib;
};

void print_row(const char* name, const Series& s, double mib, const Series* reference) {
    const double t = median(s.secs);
    std::printf("%-28s %8.3f s %9.1f MiB/s", name, t, mib / t);
    if (reference)
        std::printf("   ratio %.2f", median(reference->secs) / t);
    else
        std::printf("%14s", "");
    if (!s.growth_kib.empty())
        std::printf("   RSS growth median %.0f KiB, max %.0f KiB", median(s.growth_kib),
                    *std::max_element(s.growth_kib.begin(), s.growth_kib.end()));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size_mb = 256;
    int runs = 5;
    std::string base_dir = fs::temp_directory_path().string();
    std::string server_bin;
    std::string pki;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--size-mb")
            size_mb = std::stoul(next());
        else if (a == "--runs")
            runs = std::stoi(next());
        else if (a == "--dir")
            base_dir = next();
        else if (a == "--server-bin")
            server_bin = next();
        else if (a == "--pki")
            pki = next();
        else {
            std::cerr << "usage: bench_http_transfer --server-bin PATH --pki DIR [--size-mb N] "
                         "[--runs N] [--dir DIR]\n";
            return 2;
        }
    }
    if (server_bin.empty() || pki.empty()) {
        std::cerr << "--server-bin and --pki are required\n";
        return 2;
    }

    const fs::path work = fs::path(base_dir) / ("bench-http-" + std::to_string(::getpid()));
    fs::create_directories(work / "store");
    fs::create_directories(work / "client");
    fs::create_directories(work / "logs");
    int rc = 0;
    try {
        // The measurement must see memory that is touched during the measured call.
        auto [unused, probe_kib] = measured([] {
            std::vector<char> block(16 << 20);
            for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
            if (block[4096] != 1) std::abort();
        });
        (void)unused;
        if (probe_kib < 15 * 1024)
            throw std::runtime_error("VmHWM does not follow a 16 MiB allocation here");

        const std::size_t size = size_mb * 1024 * 1024;
        const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
        const fs::path source = work / "client" / "source.bin";
        make_source(source, size);
        fs::copy_file(source, work / "store" / "big.bin");
        const std::string digest = quillet::get_checksum(source.string());

        ::setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
        ServerProcess server(server_bin, work / "store", pki, work / "port");
        const std::string url = server.url();

        quillet::log::init(quillet::log::INFO,
                           {.folder = (work / "logs").string(), .capture_stderr = false});
        quillet::db::reset_for_tests((work / "bench.db").string());
        quillet::db::create();
        quillet::keystore::set_credential_store_for_tests(
            std::make_shared<quillet::testing::MemoryCredentialStore>());
        quillet::db::add_cfs_user(kUser, url, kDevice);
        quillet::keystore::set_access_token(kDevice, kToken);

        quillet::api::Broval broval(kUser, url);
        if (!broval.is_online()) throw std::runtime_error("the fake file server does not answer");

        const std::string download_url = url + "/api/v1/fs-content/big.bin";
        const std::string auth =
            std::string("Authorization: OAUTH oauth_token=") + kToken + ",oauth_version=2.0";
        const std::vector<std::string> curl_common = {"curl",          "-sS", "--fail", "--cacert",
                                                      pki + "/ca.pem", "-H",  auth};
        const fs::path ours_copy = work / "client" / "ours.bin";
        const fs::path curl_copy = work / "client" / "curl.bin";

        // Uploads to this path are answered at once and not stored.
        {
            quillet::http_client::HTTPClient control;
            nlohmann::ordered_json script;
            script["path"] = "/api/v1/fs-content/discard.bin";
            script["method"] = "POST";
            script["status"] = 200;
            script["body"] = "{}";
            auto resp = control.post(url + "/__control/script",
                                     quillet::http_client::PostData(script), {.use_auth = false});
            if (resp.status_code() != 200) throw std::runtime_error("cannot script the server");
        }

        Series ours_get, curl_get, ours_post, curl_post, ours_discard, curl_discard;
        long curl_get_rss = 0, curl_post_rss = 0;
        auto ours_upload = [&](const std::string& path, Series& series) {
            auto [t, g] = measured([&] {
                auto resp = broval.post_file(path, source.string());
                if (resp.status_code() != 200) throw std::runtime_error("post_file failed");
            });
            series.secs.push_back(t);
            series.growth_kib.push_back(static_cast<double>(g));
        };
        auto curl_upload = [&](const std::string& path, Series& series) {
            std::vector<std::string> cmd = curl_common;
            cmd.insert(cmd.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary",
                                   "@" + source.string(), url + "/api/v1/fs-content" + path});
            series.secs.push_back(
                seconds_of([&] { curl_post_rss = std::max(curl_post_rss, run(cmd)); }));
        };
        auto ours_download = [&] {
            fs::remove(ours_copy);
            auto [t, g] = measured([&] {
                auto resp = broval.get_file("/big.bin", ours_copy.string());
                if (resp.status_code() != 200) throw std::runtime_error("get_file failed");
            });
            ours_get.secs.push_back(t);
            ours_get.growth_kib.push_back(static_cast<double>(g));
        };
        auto curl_download = [&] {
            fs::remove(curl_copy);
            std::vector<std::string> cmd = curl_common;
            cmd.insert(cmd.end(), {"-o", curl_copy.string(), download_url});
            curl_get.secs.push_back(
                seconds_of([&] { curl_get_rss = std::max(curl_get_rss, run(cmd)); }));
        };
        // Runs the two sides of one comparison, ours first in even runs and curl first in odd ones.
        auto both = [](int r, const std::function<void()>& ours,
                       const std::function<void()>& theirs) {
            if (r % 2 == 0) {
                ours();
                theirs();
            } else {
                theirs();
                ours();
            }
        };

        std::printf("%zu MiB over TLS on 127.0.0.1, %d runs\n", size_mb, runs);
        for (int r = 0; r < runs; ++r) {
            both(r, ours_download, curl_download);
            if (quillet::get_checksum(ours_copy.string()) != digest ||
                quillet::get_checksum(curl_copy.string()) != digest)
                throw std::runtime_error("a downloaded copy differs from the source");

            both(
                r, [&] { ours_upload("/up-ours.bin", ours_post); },
                [&] { curl_upload("/up-curl.bin", curl_post); });
            if (quillet::get_checksum((work / "store" / "up-ours.bin").string()) != digest ||
                quillet::get_checksum((work / "store" / "up-curl.bin").string()) != digest)
                throw std::runtime_error("an uploaded copy differs from the source");

            both(
                r, [&] { ours_upload("/discard.bin", ours_discard); },
                [&] { curl_upload("/discard.bin", curl_discard); });

            std::printf(
                "run %d: get %.3f s / curl %.3f s, post %.3f s / curl %.3f s, post (not stored) "
                "%.3f s / curl %.3f s\n",
                r + 1, ours_get.secs.back(), curl_get.secs.back(), ours_post.secs.back(),
                curl_post.secs.back(), ours_discard.secs.back(), curl_discard.secs.back());
        }

        std::printf("\nmedians (ratio = curl time / our time; 1.00 = as fast as curl)\n");
        print_row("get_file", ours_get, mib, &curl_get);
        print_row("curl -o", curl_get, mib, nullptr);
        print_row("post_file", ours_post, mib, &curl_post);
        print_row("curl --data-binary @file", curl_post, mib, nullptr);
        print_row("post_file (not stored)", ours_discard, mib, &curl_discard);
        print_row("curl (not stored)", curl_discard, mib, nullptr);
        std::printf("curl peak RSS (whole process): download %.1f MiB, upload %.1f MiB\n",
                    static_cast<double>(curl_get_rss) / 1024,
                    static_cast<double>(curl_post_rss) / 1024);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "bench_http_transfer: " << e.what() << "\n";
        rc = 1;
    }
    quillet::log::shutdown();
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}
