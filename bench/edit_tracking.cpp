// Edit tracking figures, in one process with the fake file server on loopback over TLS:
//   1. from the save (and close) of a 1 MB copy to the upload stored by the server, with the
//      MONITOR task running on its real 1-second schedule (min/median/max of several saves), in
//      alternate runs with the anchor: the upload of the same content by a fresh libcurl handle;
//   2. CPU used by the idle service monitoring 10 copies that no application holds, over a
//      period (whole process: the task, the open-file listing, the idle fake server);
//   3. CPU time of one sweep over 1,000 idle copies (median of 20 sweeps).
//
//   bench_edit_tracking <test-pki folder> [idle seconds]
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "api/api.hpp"
#include "bench_support.hpp"
#include "curl_anchor.hpp"
#include "const/client_const.hpp"
#include "db/db.hpp"
#include "engine/bus.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "edit/monitor.hpp"
#include "edit/services.hpp"
#include "edit/store.hpp"
#include "util/files.hpp"
#include "support/memory_credential_store.hpp"
#include "task/task.hpp"
#include "util/config.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace {

double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_bytes(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <test-pki folder> [idle seconds]\n", argv[0]);
        return 2;
    }
    const std::string pki = argv[1];
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    char home[] = "/tmp/bench-edit-tracking-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
    quillet::log::init(quillet::log::WARNING, {.folder = std::nullopt, .capture_stderr = false});
    quillet::set_local_config_for_tests(quillet::LocalConfig{});
    quillet::keystore::set_credential_store_for_tests(
        std::make_shared<quillet::testing::MemoryCredentialStore>());
    quillet::db::reset_for_tests((fs::path(home) / "broval_edit.db").string());
    quillet::db::create();

    quillet::testing::FakeFileServer server(
        {.cert_file = pki + "/server-chain.pem", .key_file = pki + "/server-key.pem"});
    server.add_token("tok-bench", "bench");
    server.start();
    const auto uid = *quillet::db::add_cfs_user("bench", server.base_url(),
                                                "1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b");
    quillet::keystore::set_access_token("1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b", "tok-bench");
    const fs::path temp = quillet::get_temp_folder();
    quillet::ProcessEditServices services;

    auto add = [&](quillet::QuilletFileStore& store, const std::string& name,
                   const std::string& content) {
        const fs::path local = temp / name / "doc.bin";
        write_bytes(local, content);
        server.put_file("/bench/" + name + ".bin", content);
        quillet::EditRecord record;
        record.local_path = local.string();
        record.fs_path = "/bench/" + name + ".bin";
        record.mtime = quillet::get_lastmtime(record.local_path);
        record.checksum = quillet::get_checksum(record.local_path);
        record.status = quillet::FileStatus::downloaded;
        record.local_user_id = uid;
        store.add_file(record);
        return local;
    };

    // 1 and 2: the MONITOR task on its real schedule.
    {
        quillet::QuilletFileStore store(services.get());
        quillet::EngineBus bus;
        auto monitor = std::make_shared<quillet::Monitor>(bus, store);
        auto task = std::make_shared<quillet::BackgroundTask>(
            bus, monitor, quillet::periodic(quillet::MONITOR_FREQUENCY, quillet::MONITOR_FREQUENCY),
            quillet::Schedule{}, "MONITOR");
        task->subscribe();
        std::vector<fs::path> idle;
        for (int i = 0; i < 10; ++i) idle.push_back(add(store, "idle" + std::to_string(i), "idle"));
        const fs::path saved = add(store, "saved", bench::megabyte('a'));
        bus.start();
        std::this_thread::sleep_for(std::chrono::seconds(3));  // every copy observed

        std::vector<double> latencies, anchor;
        server.put_file("/bench/anchor.bin", "anchor");
        for (int run = 0; run < 11; ++run) {
            const std::string content = bench::megabyte(static_cast<char>('b' + run));
            anchor.push_back(bench::curl_anchor_seconds(
                server.base_url() + "/api/v1/fs-content/bench/anchor.bin", pki + "/ca.pem",
                &content));
            const auto t0 = std::chrono::steady_clock::now();
            write_bytes(saved, content);  // written and closed, as an application saves
            while (server.file_content("/bench/saved.bin") != content)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            latencies.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        }
        std::sort(latencies.begin(), latencies.end());
        std::sort(anchor.begin(), anchor.end());
        std::printf(
            "save of a 1 MB copy to upload stored: min %.3f / median %.3f / max %.3f s "
            "(%zu saves)\n",
            latencies.front(), bench::median(latencies), latencies.back(), latencies.size());
        std::printf("anchor: libcurl's upload of 1 MB:     min %.3f / median %.3f / max %.3f s\n",
                    anchor.front(), bench::median(anchor), anchor.back());

        // The saved copy is done with; leave 10 idle ones (plus that quiet one) being watched.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu0 = process_cpu();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double cpu = process_cpu() - cpu0;
        std::printf("idle, 11 copies watched for %.0f s: %.3f s CPU = %.3f%% of one core\n", wall,
                    cpu, 100.0 * cpu / wall);
        bus.exit();
    }

    // 3: sweeps over 1,000 idle copies, on this thread.
    {
        quillet::QuilletFileStore store(services.get());
        quillet::EngineBus bus;
        for (int i = 0; i < 1000; ++i) add(store, "many" + std::to_string(i), "idle copy");
        quillet::Monitor monitor(bus, store);
        monitor.tick_active();  // the first sweep observes every copy
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            const double c0 = thread_cpu();
            monitor.tick_active();
            ms.push_back((thread_cpu() - c0) * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("sweep over 1,000 idle copies: median %.1f ms CPU, max %.1f ms\n",
                    bench::median(ms), ms.back());
    }
    server.stop();
    quillet::log::shutdown();
    fs::remove_all(home);
    return 0;
}
