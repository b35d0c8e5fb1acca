// Time of one open-file listing over /proc while many processes hold files open below the
// temporary folder: N children each hold 20 files open; for N in 100, 250, 500 the median of
// several listings is reported: the lister on one thread, the lister sharing the work among the
// cores (wall and processor time of each), and a full refresh of the Platform.
//
//   bench_open_files [max_children=500] [runs=15]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/platform.hpp"
#include "util/proc_lister.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilesPerChild = 20;
constexpr int kPoolSize = 1000;

double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall and processor milliseconds of one call (processor time of every thread of this program).
template <class F>
std::pair<double, double> timed(F&& f) {
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    return {std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu_ms() - c0};
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Children that hold files open until they are killed (or this program ends).
class Children {
  public:
    explicit Children(const std::vector<std::string>& pool) : pool_(pool) {}
    ~Children() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    // Grows the number of children to `n`; false if one could not open its files.
    bool grow_to(size_t n) {
        while (pids_.size() < n) {
            int fds[2];
            if (::pipe(fds) != 0) return false;
            const size_t k = pids_.size();
            const pid_t pid = ::fork();
            if (pid < 0) return false;
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(fds[0]);
                char ok = '1';
                for (int j = 0; j < kFilesPerChild; ++j) {
                    const auto& path = pool_[(k * kFilesPerChild + j) % pool_.size()];
                    if (::open(path.c_str(), O_RDONLY) < 0) ok = '0';
                }
                (void)!::write(fds[1], &ok, 1);
                ::close(fds[1]);
                while (true) ::pause();
            }
            ::close(fds[1]);
            char ok = '0';
            (void)!::read(fds[0], &ok, 1);
            ::close(fds[0]);
            pids_.push_back(pid);
            if (ok != '1') return false;
        }
        return true;
    }

  private:
    const std::vector<std::string>& pool_;
    std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
    const size_t max_children = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;

    const fs::path root =
        fs::temp_directory_path() / ("bench-open-files-" + std::to_string(::getpid()));
    const fs::path temp = root / "BrovalQuillet" / "temp";
    std::vector<std::string> pool;
    for (int i = 0; i < kPoolSize; ++i) {
        const fs::path dir = temp / ("tok" + std::to_string(i / 10));
        fs::create_directories(dir);
        const fs::path file = dir / ("Document " + std::to_string(i) + ".docx");
        std::FILE* f = std::fopen(file.c_str(), "w");
        if (f) std::fclose(f);
        pool.push_back(file.string());
    }

    int rc = 0;
    {
        Children children(pool);
        quillet::ProcOpenFileLister single("/proc", 1), parallel("/proc", 0);
        quillet::Platform platform(std::make_shared<quillet::ProcOpenFileLister>(),
                                   [&] { return temp.string(); });

        std::printf("%-9s %-7s | %-23s | %-23s | %-13s %s\n", "children", "fds",
                    "1 thread: wall / cpu ms", "threads: wall / cpu ms", "refresh (ms)", "found");
        for (size_t n : {size_t(0), size_t(100), size_t(250), size_t(500), size_t(1000)}) {
            if (n > max_children) break;
            if (!children.grow_to(n)) {
                std::fprintf(stderr, "could not start %zu children\n", n);
                rc = 1;
                break;
            }
            std::vector<double> wall1, cpu1, wallp, cpup, full;
            for (int r = 0; r < runs; ++r) {
                // The two listers take turns so that both see the same background load.
                auto [w1, c1] = timed([&] { (void)single.list_open_files({}); });
                auto [wp, cp] = timed([&] { (void)parallel.list_open_files({}); });
                auto [wf, cf] = timed([&] {
                    platform.reset();
                    (void)platform.is_file_open(pool[0]);
                });
                (void)cf;
                wall1.push_back(w1), cpu1.push_back(c1), wallp.push_back(wp), cpup.push_back(cp);
                full.push_back(wf);
            }
            std::printf("%-9zu %-7zu | %9.2f / %-11.2f | %9.2f / %-11.2f | %-13.2f %zu\n", n,
                        n * kFilesPerChild, median_ms(wall1), median_ms(cpu1), median_ms(wallp),
                        median_ms(cpup), median_ms(full), platform.lsof().size());
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
