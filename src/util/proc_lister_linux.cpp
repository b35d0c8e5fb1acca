// The open-file lister of Linux: the descriptor links under /proc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/proc_lister.hpp"

namespace quillet {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

constexpr size_t kProcessesPerWorker = 64;

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Lists one process's descriptors; fills `out.paths` or sets `out.error`.
void list_process(int proc_fd, const char* pid, const OpenFileLister::PathFilter& keep,
                  ProcessOpenFiles& out) {
    std::string sub = std::string(pid) + "/fd";
    int fd = ::openat(proc_fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return;
    }
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        out.error = errno;
        ::close(fd);
        return;
    }
    char buf[4096 + 1];
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) {
                out.error = errno;
                out.paths.clear();
            }
            return;
        }
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(fd, e->d_name, buf, sizeof(buf) - 1);
        if (n < 0) {
            if (errno == ENOENT) continue;  // closed while we looked
            out.error = errno;
            out.paths.clear();
            return;
        }
        if (static_cast<size_t>(n) >= sizeof(buf) - 1) continue;  // longer than any path
        // Pipes, sockets and other nameless objects read as "type:[id]"; only paths matter.
        if (buf[0] != '/') continue;
        const std::string_view text(buf, static_cast<size_t>(n));
        if (keep && !keep(text)) continue;
        out.paths.emplace_back(text);
    }
}

}  // namespace

ProcOpenFileLister::ProcOpenFileLister(std::string proc_root, unsigned workers)
    : root_(std::move(proc_root)), workers_(workers) {
    if (workers_ == 0) workers_ = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

std::vector<ProcessOpenFiles> ProcOpenFileLister::list_open_files(const PathFilter& keep) {
    const int proc_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) throw std::system_error(errno, std::generic_category(), root_);
    FdCloser proc_closer{proc_fd};
    const int scan_fd = ::dup(proc_fd);
    if (scan_fd < 0) throw std::system_error(errno, std::generic_category(), root_);
    DirPtr procs(::fdopendir(scan_fd));
    if (!procs) {
        const int err = errno;
        ::close(scan_fd);
        throw std::system_error(err, std::generic_category(), root_);
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(procs.get())) {
        if (all_digits(e->d_name)) names.emplace_back(e->d_name);
    }

    // Reading descriptor tables costs the kernel a few microseconds per descriptor; with many
    // processes the work is shared among a few threads.
    std::vector<ProcessOpenFiles> result(names.size());
    auto work = [&](size_t first, size_t step) {
        for (size_t i = first; i < names.size(); i += step) {
            result[i].pid = std::strtol(names[i].c_str(), nullptr, 10);
            list_process(proc_fd, names[i].c_str(), keep, result[i]);
        }
    };
    const size_t threads = names.size() >= kProcessesPerWorker * 2
                               ? std::min<size_t>(workers_, names.size() / kProcessesPerWorker)
                               : 1;
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work, t, threads);
        } catch (const std::system_error&) {
            // No thread to spare: this thread lists that share too.
            work(t, threads);
        }
    }
    work(0, threads);
    for (auto& h : helpers) h.join();

    // Only regular files count. Many descriptors usually name the same few files, so each
    // distinct path is examined once; a deleted file reads as "<path> (deleted)" and is dropped.
    std::unordered_map<std::string, bool> regular;
    for (auto& proc : result) {
        std::erase_if(proc.paths, [&regular](const std::string& p) {
            auto [it, fresh] = regular.try_emplace(p, false);
            if (fresh) {
                struct stat st {};
                it->second = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            }
            return !it->second;
        });
    }
    return result;
}

std::shared_ptr<OpenFileLister> make_default_open_file_lister() {
    return std::make_shared<ProcOpenFileLister>();
}

}  // namespace quillet
