// The editor swap-file and lock check of Linux.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/editor_locks.hpp"
#include "util/unique_fd.hpp"

namespace quillet {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a recorded owner is checked against; built once per question, when a candidate is found.
struct Machine {
    std::string node_name;

    static Machine here() {
        Machine m;
        utsname u{};
        if (::uname(&u) == 0) m.node_name = u.nodename;
        return m;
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

// ---- The owner process, as /proc shows it ----
//
// Whether the process named in a swap file or lock is the editor that wrote it is asked of the
// process itself. Comparing the file's time with a start of the system derived from the wall
// clock would not do: a step of the clock moves that estimate past the time of a file that a
// running editor wrote.

std::string proc_entry(int64_t pid, std::string_view what) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

// Up to `limit` bytes of a small file of /proc; none when it cannot be opened.
std::optional<std::string> read_proc_text(const std::string& path, std::size_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The target of a link of /proc; none when it cannot be read (errno set).
std::optional<std::string> read_proc_link(int dir_fd, const char* entry) {
    std::array<char, PATH_MAX + 1> buf{};
    const ssize_t n = ::readlinkat(dir_fd, entry, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The real user id of the process, from its status (which every user may read); none when
// the system does not show it.
std::optional<uid_t> real_uid(int64_t pid) {
    const auto status = read_proc_text(proc_entry(pid, "status"), 4096);
    if (!status) return std::nullopt;
    const std::size_t at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*status).substr(at + 5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uid_t uid = 0;
    std::size_t n = 0;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n)
        uid = uid * 10 + static_cast<uid_t>(rest[n] - '0');
    if (n == 0) return std::nullopt;
    return uid;
}

// Whether the process holds a descriptor on the file `target` describes, whose name in its
// folder is `entry`; none when its descriptors cannot be examined (another user's process, or
// one that keeps them from its own user).
std::optional<bool> holds_open(int64_t pid, std::string_view entry, const struct stat& target) {
    const std::unique_ptr<DIR, DirCloser> fds(::opendir(proc_entry(pid, "fd").c_str()));
    if (!fds) return std::nullopt;
    const int fds_fd = ::dirfd(fds.get());
    const std::string tail = "/" + std::string(entry);
    bool unreadable = false;
    while (const dirent* e = ::readdir(fds.get())) {
        if (e->d_name[0] == '.') continue;
        const auto link = read_proc_link(fds_fd, e->d_name);
        if (!link) {
            // A descriptor closed meanwhile is simply gone; one this user may not look at
            // leaves the answer open.
            if (errno == EACCES || errno == EPERM) unreadable = true;
            continue;
        }
        // Only a descriptor whose path ends in the entry's name is looked at further: the status
        // of every descriptor could wait on a slow file system. A path cut at PATH_MAX cannot be
        // told by its end and is looked at too.
        if (!link->ends_with(tail) && link->size() <= PATH_MAX) continue;
        struct stat st {};
        if (::fstatat(fds_fd, e->d_name, &st, 0) != 0) continue;
        if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
    }
    if (unreadable) return std::nullopt;
    return false;
}

bool is_emacs_name(std::string_view name) {
    constexpr std::string_view EMACS = "emacs";
    if (name.size() < EMACS.size()) return false;
    for (std::size_t i = 0; i < EMACS.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != EMACS[i]) return false;
    }
    return true;
}

// Whether the process runs emacs ("emacs", "emacs-29.1", "emacs-gtk", ...), by its command name
// or the name of its program file; none when the command name does not say so and the program
// file may not be read.
std::optional<bool> runs_emacs(int64_t pid) {
    if (const auto comm = read_proc_text(proc_entry(pid, "comm"), 64); comm && is_emacs_name(*comm))
        return true;
    std::array<char, PATH_MAX + 1> buf{};
    const ssize_t n = ::readlink(proc_entry(pid, "exe").c_str(), buf.data(), buf.size());
    if (n < 0) {
        // No program file at all: a kernel thread, or a process that has just ended.
        if (errno == ENOENT) return false;
        return std::nullopt;
    }
    const std::string_view exe(buf.data(), static_cast<std::size_t>(n));
    return is_emacs_name(exe.substr(exe.rfind('/') + 1));
}

// The answer for a running owner whose process could not be examined. One of this user's own
// processes that hides its details is no editor of the user's (an editor the user starts can
// always be examined; agents and programs that changed their privileges cannot), and must not
// keep a copy for as long as it happens to run. Another user's process, or one whose owner the
// system does not show, counts while it runs: keeping the copy is the safe side.
bool unexamined_owner_counts(int64_t pid) {
    const auto uid = real_uid(pid);
    if (uid && *uid == ::getuid()) return false;
    return process_alive(pid);
}

// True when `pid` may be the editor that wrote a file beside the copy: a running process other
// than this one (the service is no editor).
bool may_be_editor(int64_t pid) {
    return pid != ::getpid() && process_alive(pid);
}

bool vim_swap_live(int dir_fd, const char* entry, const Machine& m) {
    struct stat st {};
    const UniqueFd fd(open_regular(dir_fd, entry, st));
    if (fd.get() < 0) return false;
    const auto header = parse_vim_swap_header(read_head(fd.get(), VIM_SWAP_HEADER_READ));
    if (!header) return false;
    // vim records at most 39 bytes of the host name.
    const std::string_view here = std::string_view(m.node_name).substr(0, VIM_SWAP_HOST_MAX);
    if (header->host.empty() || header->host != here || !may_be_editor(header->pid)) return false;
    // vim keeps its swap file open for as long as it edits: a process that holds no descriptor
    // on it is not the vim that wrote it, even under the same id.
    const auto held = holds_open(header->pid, entry, st);
    return held ? *held : unexamined_owner_counts(header->pid);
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
    if (owner->host.empty() || owner->host != m.node_name || !may_be_editor(owner->pid))
        return false;
    // emacs does not keep its lock open: the process named must be an emacs.
    const auto emacs = runs_emacs(owner->pid);
    return emacs ? *emacs : unexamined_owner_counts(owner->pid);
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
