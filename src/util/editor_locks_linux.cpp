// The editor swap-file and lock check of Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/editor_locks.hpp"
#include "util/unique_fd.hpp"

namespace quillet {

namespace {

// A file written less than this long before the computed start of the system still counts as
// written after it: the start is derived from the wall clock, which small corrections move.
constexpr double BOOT_SLACK_SECONDS = 5;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a recorded owner is checked against; built once per question, when a candidate is found.
struct Machine {
    std::string node_name;
    std::optional<double> boot_time;  // wall-clock time at which the system started

    static Machine here() {
        Machine m;
        utsname u{};
        if (::uname(&u) == 0) m.node_name = u.nodename;
        timespec real{}, boot{};
        if (::clock_gettime(CLOCK_REALTIME, &real) == 0 &&
            ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0)
            m.boot_time = seconds(real) - seconds(boot);
        return m;
    }

    bool written_since_boot(const struct stat& st) const {
        return !boot_time || seconds(st.st_mtim) >= *boot_time - BOOT_SLACK_SECONDS;
    }
};

// Opens `entry` of the folder for reading when it is a regular file, without following a link
// and without waiting on a FIFO; -1 otherwise.
int open_regular(int dir_fd, const char* entry, struct stat& st) {
    const int fd =
        ::openat(dir_fd, entry, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Up to `limit` bytes from the start of the file.
std::string read_head(int fd, std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, out.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

bool vim_swap_live(int dir_fd, const char* entry, const Machine& m) {
    struct stat st {};
    const UniqueFd fd(open_regular(dir_fd, entry, st));
    if (fd.get() < 0) return false;
    const auto header = parse_vim_swap_header(read_head(fd.get(), VIM_SWAP_HEADER_READ));
    if (!header) return false;
    // vim records at most 39 bytes of the host name.
    const std::string_view here = std::string_view(m.node_name).substr(0, VIM_SWAP_HOST_MAX);
    return !header->host.empty() && header->host == here && m.written_since_boot(st) &&
           process_alive(header->pid);
}

bool emacs_lock_live(int dir_fd, const char* entry, const Machine& m) {
    struct stat st {};
    if (::fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::string text;
    if (S_ISLNK(st.st_mode)) {
        std::array<char, EMACS_LOCK_TEXT_MAX + 1> buf{};
        const ssize_t n = ::readlinkat(dir_fd, entry, buf.data(), buf.size());
        if (n < 0 || static_cast<std::size_t>(n) > EMACS_LOCK_TEXT_MAX) return false;
        text.assign(buf.data(), static_cast<std::size_t>(n));
    } else {
        const UniqueFd fd(open_regular(dir_fd, entry, st));
        if (fd.get() < 0) return false;
        text = read_head(fd.get(), EMACS_LOCK_TEXT_MAX + 1);
    }
    const auto owner = parse_emacs_lock(text);
    if (!owner) return false;
    return !owner->host.empty() && owner->host == m.node_name && m.written_since_boot(st) &&
           process_alive(owner->pid);
}

// Folders that held no swap file or lock of a file at the last look, by the file's path, with
// the folder's identity and modification time then. Creating, renaming or linking an entry into
// a folder changes its modification time, so while that is unchanged the answer stands and one
// look at the folder's status answers again. A folder changed within the last second is not
// remembered: a file system with coarse times could give a change just after the look the same
// time.
class QuietFolders {
  public:
    bool unchanged(const std::string& path, const struct stat& folder) {
        std::lock_guard g(m_);
        const auto it = marks_.find(path);
        return it != marks_.end() && it->second == Mark::of(folder);
    }
    void update(const std::string& path, const struct stat& folder, bool quiet) {
        timespec now{};
        quiet = quiet && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
                seconds(folder.st_mtim) < seconds(now) - SETTLED_SECONDS;
        std::lock_guard g(m_);
        if (!quiet) {
            marks_.erase(path);
            return;
        }
        if (marks_.size() >= MAX_FOLDERS) marks_.clear();
        marks_[path] = Mark::of(folder);
    }

  private:
    static constexpr double SETTLED_SECONDS = 1;
    // Far more than the copies a user edits at once; past it the marks start again.
    static constexpr std::size_t MAX_FOLDERS = 4096;

    struct Mark {
        dev_t dev;
        ino_t ino;
        time_t sec;
        long nsec;
        static Mark of(const struct stat& st) {
            return {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        }
        bool operator==(const Mark&) const = default;
    };

    std::mutex m_;
    std::unordered_map<std::string, Mark> marks_;
};

QuietFolders& quiet_folders() {
    static QuietFolders folders;
    return folders;
}

}  // namespace

bool editor_holds(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    std::string folder = p.parent_path().string();
    if (folder.empty()) folder = ".";
    QuietFolders& quiet = quiet_folders();
    struct stat folder_st {};
    if (::stat(folder.c_str(), &folder_st) != 0) return false;
    if (quiet.unchanged(path, folder_st)) return false;

    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return false;
    const int dir_fd = ::dirfd(dir.get());
    // The status of the folder that is read, taken before its entries are.
    if (::fstat(dir_fd, &folder_st) != 0) return false;
    const std::string lock = emacs_lock_name(name);
    std::optional<Machine> machine;
    auto here = [&machine]() -> const Machine& {
        if (!machine) machine = Machine::here();
        return *machine;
    };
    // One pass over the folder instead of a look-up per name: vim's swap names are a family of
    // several hundred, and the folder of an edited copy holds only a few entries.
    bool candidate = false;
    bool held = false;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view entry(e->d_name);
        if (entry.size() < 3 || entry.front() != '.') continue;
        if (entry == lock) {
            candidate = true;
            held = emacs_lock_live(dir_fd, e->d_name, here());
        } else if (is_vim_swap_name(entry, name)) {
            candidate = true;
            held = vim_swap_live(dir_fd, e->d_name, here());
        }
        if (held) break;
    }
    // The answer for a folder with a swap file or lock changes without the folder changing (its
    // owner ends, or the editor fills in the file it has just made), so only a folder with none
    // is remembered.
    quiet.update(path, folder_st, !candidate);
    return held;
}

}  // namespace quillet
