// Processor time of the hold watcher while nothing happens: 10 copies, each in a folder of its
// own, asked once each per round as the monitor does once a second. Reported per round (one
// second of the service), as a share of one core, for copies nobody holds, for copies that a
// process names on its command line, and for copies such a process also held open when the watch
// began.
// For comparison: one listing of every process's open files, which the open-file check makes at
// most every 10 seconds.
//
//   bench_hold_watch [rounds=20000]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/hold_watch.hpp"
#include "util/proc_lister.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kCopies = 10;

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Shells that keep running until this program closes their standard input: each names one copy
// on its command line (`script` may open it too).
class Holders {
  public:
    Holders(const std::vector<std::string>& copies, const std::string& script) {
        for (const auto& copy : copies) {
            int in[2];
            if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            const std::string body = script + "; read x";
            const char* argv[] = {"/bin/sh", "-c", body.c_str(), "sh", copy.c_str(), nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0)
                std::abort();
            posix_spawn_file_actions_destroy(&fa);
            ::close(in[0]);
            pids_.push_back(pid);
            inputs_.push_back(in[1]);
        }
    }
    ~Holders() {
        for (int fd : inputs_) ::close(fd);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
    std::vector<int> inputs_;
};

// Processor seconds of one round of questions (one question per copy), the mean of `rounds`.
double round_cost(quillet::HoldWatcher& w, const std::vector<std::string>& copies, int rounds,
                  bool expect_held) {
    int held = 0;
    const double c0 = cpu_seconds();
    for (int r = 0; r < rounds; ++r)
        for (const auto& c : copies) held += w.activity(c).held_by_process;
    const double cost = (cpu_seconds() - c0) / rounds;
    if ((held > 0) != expect_held) {
        std::fprintf(stderr, "unexpected answers: %d held\n", held);
        std::exit(1);
    }
    return cost;
}

void report(const char* what, double seconds_per_round) {
    std::printf("%-44s %8.2f us per round  %.4f %% of a core\n", what, seconds_per_round * 1e6,
                seconds_per_round * 100);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const fs::path root =
        fs::temp_directory_path() / ("bench_hold_watch_" + std::to_string(getpid()));
    std::vector<std::string> copies;
    for (int i = 0; i < kCopies; ++i) {
        const fs::path folder = root / ("tok" + std::to_string(i));
        fs::create_directories(folder);
        const fs::path copy = folder / "Quarterly report.docx";
        std::ofstream(copy) << "content";
        copies.push_back(copy.string());
    }
    quillet::SystemClock clock;

    // The watch looks for the holders when it begins: watched again until it has found them all.
    auto watch_until_held = [&](quillet::HoldWatcher& w) {
        for (int tries = 0; tries < 1000; ++tries) {
            for (const auto& c : copies) w.unwatch(c);
            for (const auto& c : copies) w.watch(c);
            int held = 0;
            for (const auto& c : copies) held += w.activity(c).held_by_process;
            if (held == kCopies) break;
            ::usleep(1000);
        }
    };
    {
        quillet::HoldWatcher w(clock);
        for (const auto& c : copies) w.watch(c);
        round_cost(w, copies, rounds / 10, false);  // warm-up
        report("10 idle copies", round_cost(w, copies, rounds, false));
    }
    {
        Holders named(copies, ":");
        quillet::HoldWatcher w(clock);
        watch_until_held(w);
        report("10 copies named by running processes", round_cost(w, copies, rounds, true));
    }
    {
        Holders open(copies, "exec 3<\"$1\"");
        quillet::HoldWatcher w(clock);
        watch_until_held(w);
        report("10 copies named and held open by processes", round_cost(w, copies, rounds, true));
    }
    {
        quillet::ProcOpenFileLister lister;
        const int listings = 20;
        const double c0 = cpu_seconds();
        for (int i = 0; i < listings; ++i) lister.list_open_files({});
        report("(one listing of all open files)", (cpu_seconds() - c0) / listings);
    }
    fs::remove_all(root);
}
