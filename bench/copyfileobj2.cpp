// Copy-with-digest against "cp" followed by "sha224sum" of the copy, on the same file.
//
//   bench_copyfileobj2 [--size-mb N] [--runs N] [--dir DIR]
//
// Makes a file of N MiB of varied bytes in DIR (default: the system temporary folder), then, in
// each run, copies it with copyfileobj2 (descriptors, then streams) and with the two commands,
// checks that every digest agrees, and prints the median wall time of each way.
#include <fcntl.h>
#include <spawn.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using quillet::copyfileobj2;

namespace {

using bench::make_source;
using bench::median;
using bench::run;
using bench::seconds_of;

std::string copy_fds(const fs::path& src, const fs::path& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) throw std::runtime_error("cannot open the files");
    std::string digest = copyfileobj2(in, out);
    ::close(in);
    if (::close(out) != 0) throw std::runtime_error("cannot close the copy");
    return digest;
}

std::string copy_streams(const fs::path& src, const fs::path& dst) {
    std::ifstream in(src, std::ios::binary);
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    return copyfileobj2(in, out);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size_mb = 256;
    int runs = 5;
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--size-mb")
            size_mb = std::stoul(argv[i + 1]);
        else if (opt == "--runs")
            runs = std::stoi(argv[i + 1]);
        else if (opt == "--dir")
            dir = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--size-mb N] [--runs N] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    const fs::path work = dir / ("copyfileobj2-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path src = work / "source.bin";
    const fs::path dst = work / "copy.bin";
    const fs::path sum_out = work / "sum.txt";
    int rc = 0;
    try {
        make_source(src, size_mb * 1024 * 1024);
        std::vector<double> t_fd, t_stream, t_cmd;
        std::string digest;
        bool agree = true;
        // One warm-up pass so that every way reads the source from the page cache.
        digest = copy_fds(src, dst);
        for (int r = 0; r < runs; ++r) {
            std::string d1, d2, d3;
            fs::remove(dst);
            t_fd.push_back(seconds_of([&] { d1 = copy_fds(src, dst); }));
            fs::remove(dst);
            t_stream.push_back(seconds_of([&] { d2 = copy_streams(src, dst); }));
            fs::remove(dst);
            t_cmd.push_back(seconds_of([&] {
                run({"cp", src.string(), dst.string()}, "/dev/null");
                run({"sha224sum", dst.string()}, sum_out.string());
            }));
            std::ifstream in(sum_out);
            in >> d3;
            agree = agree && d1 == digest && d2 == digest && d3 == digest;
        }
        const double mb = static_cast<double>(size_mb);
        std::printf("file: %zu MiB, %d runs (median wall time), SHA-224 %s\n", size_mb, runs,
                    agree ? "digests agree" : "DIGESTS DIFFER");
        std::printf("%-34s %10s %10s\n", "way", "seconds", "MiB/s");
        const auto line = [&](const char* name, const std::vector<double>& t) {
            const double m = median(t);
            std::printf("%-34s %10.3f %10.1f\n", name, m, mb / m);
        };
        line("copyfileobj2 (file descriptors)", t_fd);
        line("copyfileobj2 (iostreams)", t_stream);
        line("cp + sha224sum", t_cmd);
        if (!agree) rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}
