#include "util/proc_lister.hpp"

#include <cerrno>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#endif

namespace quillet {

bool is_skippable_process_error(int error) {
    return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

#if defined(__linux__)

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
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        out.paths.emplace_back(text);
    }
}

}  // namespace

ProcOpenFileLister::ProcOpenFileLister(std::string proc_root) : root_(std::move(proc_root)) {}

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
    std::vector<ProcessOpenFiles> result;
    while (const dirent* e = ::readdir(procs.get())) {
        if (!all_digits(e->d_name)) continue;
        ProcessOpenFiles entry;
        entry.pid = std::strtol(e->d_name, nullptr, 10);
        list_process(proc_fd, e->d_name, keep, entry);
        result.push_back(std::move(entry));
    }
    return result;
}

std::shared_ptr<OpenFileLister> make_default_open_file_lister() {
    return std::make_shared<ProcOpenFileLister>();
}

#elif !defined(__APPLE__)

// Windows checks the folder of each file directly and lists no processes.
std::shared_ptr<OpenFileLister> make_default_open_file_lister() {
    return nullptr;
}

#endif  // macOS: defined with the other macOS back ends

}  // namespace quillet
