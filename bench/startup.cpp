// Start-up time to a listening socket and resident memory of the idle service; with an anchor,
// the start-up of another server (nginx) to its listening socket, in alternate runs.
// Usage: bench_startup <quillet binary> [runs] [idle seconds] [ANCHOR_PORT ANCHOR_COMMAND...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

// Succeeds once something accepts on the loopback port. With no listener the connect is refused at
// once, so callers can poll this in a tight loop.
bool connects(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Reads the kernel's own figure: for "VmRSS:  5120 kB" the offset 6 skips the label, and atol
// skips the blanks and stops at the unit, giving 5120. Returns -1 if there is no such line.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// HOME is changed only in the child. execl returns only on failure, and _exit then ends the child
// without running the exit handlers or flushing the stdio buffers copied from the parent. The
// caller must reap the returned pid.
pid_t spawn(const std::string& binary, const std::string& home) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

using bench::median;

void print_spread(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: min %.1f / median %.1f / max %.1f ms over %zu runs\n", what, v.front(),
                median(v), v.back(), v.size());
}

// Starts the anchor command and measures the time until its port accepts connections.
double anchor_start_ms(const std::vector<std::string>& command, int port) {
    auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn(command);
    int st;
    while (!connects(port)) {
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            std::fprintf(stderr, "the anchor ended before it listened\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &st, 0);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QUILLET [runs] [idle-seconds]\n", argv[0]);
        return 2;
    }
    const std::string binary = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 3;
    const int anchor_port = argc > 5 ? std::atoi(argv[4]) : 0;
    const std::vector<std::string> anchor(argv + std::min(argc, 5), argv + argc);
    const auto home = std::filesystem::temp_directory_path() / ("quillet-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    if (connects(9404)) {
        std::fprintf(stderr, "port 9404 is already in use\n");
        return 1;
    }
    std::vector<double> first, warm, rss, anchored;
    for (int i = 0; i < runs; ++i) {
        const bool fresh = i % 2 == 0;
        if (fresh) std::filesystem::remove_all(home / "BrovalQuillet");
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = spawn(binary, home.string());
        while (!connects(9404)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        (fresh ? first : warm).push_back(ms);
        if (i == 1) {
            std::this_thread::sleep_for(std::chrono::seconds(idle));
            rss.push_back(rss_kib(pid) / 1024.0);
        }
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
        if (anchor_port > 0) anchored.push_back(anchor_start_ms(anchor, anchor_port));
    }
    for (int i = 0; i < 3; ++i) {
        pid_t pid = spawn(binary, home.string());
        while (!connects(9404)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        rss.push_back(rss_kib(pid) / 1024.0);
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
    }
    std::filesystem::remove_all(home);
    print_spread("start-up to listening socket, first start (new folder)", first);
    print_spread("start-up to listening socket, later start            ", warm);
    if (!anchored.empty())
        print_spread("anchor start-up to listening socket                 ", anchored);
    std::printf("resident memory of the idle service after %d s:        median %.1f MiB over %zu runs\n",
                idle, median(rss), rss.size());
    return 0;
}
