// Cost of error reporting to the code that logs: one error-level log call with reporting on (sample
// rate 1.0) and off (0.0), and the resident memory after 10,000 errors logged while offline (the
// delivery task never runs, so every report waits in the queue, which keeps the newest 100).
//
//   bench_error_reporting [calls per round]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "const/client_const.hpp"
#include "log/log.hpp"
#include "error_reporting/sentry_client.hpp"

namespace {

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct Figures {
    double median_us, p99_us;
};

Figures time_calls(int calls) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        quillet::log::error("Cannot upload {} to {}: {}", quillet::CTX_MONITOR, "report.docx",
                            "/shared/reports", i);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                         .count());
    }
    std::sort(us.begin(), us.end());
    return {bench::median(us), us[static_cast<std::size_t>(0.99 * (us.size() - 1))]};
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    char folder[] = "/tmp/bench-error-reporting-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    quillet::log::init(quillet::log::INFO, {.folder = folder, .capture_stderr = false});
    quillet::SentryServiceOptions o;
    o.dsn = "https://0123456789abcdef0123456789abcdef@sentry.broval.test/2";  // never reached
    o.release = "2.4.9";
    o.build_ver = "2.4.9.67";
    o.server_name = "bench";
    quillet::set_sentry_for_tests(std::make_unique<quillet::SentryService>(o));
    quillet::SentryService& service = quillet::sentry();
    quillet::log::add_sink([&](const quillet::log::Record& r) { service.emit(r); });

    // Warm-up: the log file, the symbol lookups of the stack, the allocator.
    service.update_sample_rate(1.0);
    time_calls(200);
    service.update_sample_rate(0.0);
    time_calls(200);

    const long before = rss_kib();
    service.update_sample_rate(0.0);
    const Figures off = time_calls(calls);
    service.update_sample_rate(1.0);
    const Figures on = time_calls(calls);
    const long after_on = rss_kib();
    // 10,000 more errors while offline, on top of what the timed rounds queued.
    time_calls(10000);
    const long after = rss_kib();

    std::printf("error-level log call, reporting off (rate 0.0): median %.1f us, p99 %.1f us\n",
                off.median_us, off.p99_us);
    std::printf("error-level log call, reporting on  (rate 1.0): median %.1f us, p99 %.1f us\n",
                on.median_us, on.p99_us);
    std::printf("queued reports: %zu (lost to overflow: %lld)\n", service.transport().queued(),
                static_cast<long long>(service.transport().lost_counters()[{"error", "queue_overflow"}]));
    std::printf("resident memory: %ld KiB before, %ld KiB after the timed rounds, %ld KiB after "
                "10,000 more offline errors (growth %ld KiB)\n",
                before, after_on, after, after - before);
    quillet::log::shutdown();
    quillet::set_sentry_for_tests(nullptr);
    std::filesystem::remove_all(folder);
    return 0;
}
