// The hold watcher of Linux: one inotify instance, one watch per folder of a watched copy. Each
// call reads what the kernel queued since the last one, without waiting; while a save listener is
// set, a thread of its own also reads the events as they come.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/async.hpp"
#include "util/hold_watch.hpp"
#include "util/proc_lister.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace quillet {

namespace {

// Every event of the copies in a folder, and the folder's own end. Files removed from the folder
// stay reported (no IN_EXCL_UNLINK): the closes of a copy that was deleted or replaced while an
// application held it then still arrive under its name.
constexpr std::uint32_t kFolderMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY |
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The folder's watch ended: removed, renamed (the copies' paths no longer name them), unmounted.
constexpr std::uint32_t kFolderGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// The file of a copy is watched too, for the opens and closes only, and its events are not used:
// the kernel merges an event into the last one queued when they are alike, so that two opens of
// the copy in a row would read as one. With both watches each open queues two events, one of the
// folder (with the name) and one of the file (without), and no two events in a row are alike.
constexpr std::uint32_t kFileMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// The longest command line read; the arguments after it are not looked at.
constexpr size_t kCmdlineMax = 256 * 1024;

std::string errno_text(int err) {
    return std::strerror(err);
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The whole content of a small file under /proc (at most `limit` bytes); none when it cannot be
// read (the process ended, or may not be examined).
std::optional<std::string> read_proc_file(const std::string& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The start time of a running process (field 22 of its stat, in clock ticks since boot): with
// the pid it names the process, whose pid may be given to another one once it ends. None when it
// has ended, including a zombie waiting to be reaped.
std::optional<unsigned long long> process_start(long pid) {
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold any character, ")" included.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const char* p = stat->c_str() + close + 1;
    // Field 3, the state, comes first; field 22 is 19 fields after it.
    while (*p == ' ') ++p;
    if (*p == 'Z' || *p == 'X' || *p == '\0') return std::nullopt;
    for (int field = 3; field < 22; ++field) {
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
        if (!*p) return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long start = std::strtoull(p, &end, 10);
    if (end == p || errno != 0) return std::nullopt;
    return start;
}

struct Descriptors {
    int all = 0;
    int writable = 0;
};

// True when the descriptor `fd` of the process was opened for writing (its "flags" line in
// fdinfo, in octal, holds the access mode).
bool opened_for_writing(long pid, const char* fd) {
    const auto info =
        read_proc_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::string(fd), 4096);
    if (!info) return false;
    const size_t at = info->find("flags:");
    if (at == std::string::npos) return false;
    const unsigned long flags = std::strtoul(info->c_str() + at + 6, nullptr, 8);
    return (flags & O_ACCMODE) != O_RDONLY;
}

// The descriptors of the process that name the file at `resolved` (none when it has ended).
Descriptors descriptors_naming(long pid, const std::string& resolved) {
    Descriptors out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return out;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return out;
    const int dfd = fd.release();
    char buf[4096 + 1];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(dfd, e->d_name, buf, sizeof(buf) - 1);
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == resolved) {
            ++out.all;
            if (opened_for_writing(pid, e->d_name)) ++out.writable;
        }
    }
    ::closedir(d);
    return out;
}

// What identifies the content of a file: a change of any of these means it was written. (Not
// the change time: a second name given to the file changes it too.)
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    static FileStamp of(const std::string& path) {
        FileStamp s;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
        return s;
    }
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// An event of a copy read while an own-access guard of it lived: settled when the guard ends.
struct HeldEvent {
    std::uint32_t mask;
    std::uint32_t cookie;
    double at;
};

struct FdHolder {
    unsigned long long start = 0;
    int descriptors = 0;
};

// Opens of a file that took another name of the folder: all its opens not yet closed, and how
// many of them were made when it was the copy.
struct Alias {
    int open = 0;
    int of_copy = 0;
};

}  // namespace

struct HoldWatcher::Impl {
    struct Copy {
        std::string path;      // as watched, lexically normal
        std::string name;      // its name in the folder
        std::string resolved;  // with links resolved: how /proc names it
        std::uint64_t generation = 0;
        int wd = -1;  // -1 once the folder's watch ended
        // Watches of the copy's file, and of files that were the copy before (kept until the
        // kernel ends them, when such a file is gone and closed).
        std::vector<int> file_wds;
        HoldActivity seen;
        // Other names of the folder of files that were opened as the copy and renamed since.
        std::map<std::string, Alias> aliases;
        // Processes whose command line names the copy: pid and start time.
        std::map<long, unsigned long long> named_by;
        // Processes found holding the copy open when it was (re-)checked.
        std::map<long, FdHolder> fd_holders;
        FileStamp stamp;
        bool needs_recheck = false;  // the queue overflowed since the copy was last checked
        // This batch of events: look for processes naming the copy, refresh its stamp, and the
        // closes that the holders found at the check account for (-1: not counted yet).
        bool scan_cmdline = false;
        bool wrote = false;
        int close_credit = -1;
        // Own-access guards of the copy alive, the opens they reported, and the copy's events
        // read meanwhile (invalid once the queue overflowed).
        int guards = 0;
        int own_read = 0;
        int own_write = 0;
        std::vector<HeldEvent> held;
        bool held_valid = true;
    };
    struct Folder {
        std::string path;
        std::vector<Copy*> copies;
    };
    struct Guard {
        std::string path;
        std::uint64_t generation;
        std::string second_name;  // empty: the guard counts the opens reported to it
    };
    // The first half of a rename within a folder, waiting for its second half in the same batch.
    struct Move {
        Copy* copy;
        Alias opens;
    };

    explicit Impl(Clock& c) : clock(c), self(::getpid()) {}
    ~Impl() {
        stop_listening();
        if (fd >= 0) ::close(fd);
    }

    // The save listener's thread: waits for events, reads them, and calls the listener when a
    // copy was saved among them.
    void listen();
    void stop_listening();

    bool ensure_instance();
    void drain();
    void dispatch(const inotify_event& ev, double now);
    void folder_gone(int wd);
    void copy_event(Copy& c, std::uint32_t mask, std::uint32_t cookie, double at);
    void alias_event(Copy& c, const std::string& name, std::uint32_t mask, std::uint32_t cookie);
    void apply(Copy& c, std::uint32_t mask, std::uint32_t cookie, double at);
    void close_seen(Copy& c);
    int recount_fd_holders(Copy& c);
    void finish_batch();
    void settle_guarded(Copy& c);
    void recheck(Copy& c);
    // Finds the processes that hold the copy open; the number of their descriptors open for
    // writing.
    int find_fd_holders(Copy& c);
    void scan_command_lines(const std::vector<Copy*>& wanted);
    bool forget_ended(Copy& c);
    void watch_file(Copy& c);
    void drop_watches(Copy& c);
    Copy* find(const std::string& path);

    Clock& clock;
    const long self;
    std::mutex m;
    int fd = -1;
    bool instance_failure_logged = false;
    std::map<std::string, Copy> copies;
    std::unordered_map<int, Folder> folders;
    std::unordered_map<int, Copy*> file_watches;
    std::map<std::uint64_t, Guard> guards;
    std::unordered_map<std::uint32_t, Move> moves;
    std::uint64_t next_id = 1;
    bool second_names = true;
    // Saves seen so far (write_closed set by an event), guarded by m.
    std::uint64_t saves = 0;

    std::mutex listener_m;  // held while the listener runs
    std::function<void()> listener;
    std::thread listener_thread;
    UniqueFd stop_fd;  // an eventfd that ends the thread
};

namespace {

std::string normal_path(const std::string& path) {
    return fs::path(path).lexically_normal().string();
}

}  // namespace

HoldWatcher::Impl::Copy* HoldWatcher::Impl::find(const std::string& path) {
    auto it = copies.find(path);
    if (it == copies.end()) it = copies.find(normal_path(path));
    return it == copies.end() ? nullptr : &it->second;
}

bool HoldWatcher::Impl::ensure_instance() {
    if (fd >= 0) return true;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) return true;
    if (!instance_failure_logged) {
        instance_failure_logged = true;
        log::info("Cannot watch the edited files for their holders: {}", CTX_UTIL,
                  errno_text(errno));
    }
    return false;
}

void HoldWatcher::Impl::drain() {
    if (fd < 0) return;
    alignas(inotify_event) char buf[32 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: nothing more is queued
        }
        if (n == 0) return;
        const double now = clock.monotonic();
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            dispatch(*ev, now);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

void HoldWatcher::Impl::dispatch(const inotify_event& ev, double now) {
    if (ev.mask & IN_Q_OVERFLOW) {
        // Events were lost: no count can be trusted until each copy is checked again.
        for (auto& [path, c] : copies) {
            c.needs_recheck = true;
            c.aliases.clear();
            if (c.guards > 0) {
                c.held.clear();
                c.held_valid = false;
            }
        }
        moves.clear();
        return;
    }
    auto fit = folders.find(ev.wd);
    if (fit == folders.end()) {
        // A file's watch: only its end matters.
        if (ev.mask & IN_IGNORED) {
            auto wit = file_watches.find(ev.wd);
            if (wit != file_watches.end()) {
                std::erase(wit->second->file_wds, ev.wd);
                file_watches.erase(wit);
            }
        }
        return;
    }
    if (ev.mask & kFolderGone) {
        if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd, ev.wd);
        folder_gone(ev.wd);
        return;
    }
    if ((ev.mask & IN_ISDIR) || ev.len == 0) return;  // the folder itself, or a sub-folder
    const std::string name(ev.name);
    for (Copy* c : fit->second.copies) {
        if (name == c->name) {
            copy_event(*c, ev.mask, ev.cookie, now);
        } else if (ev.mask & IN_MOVED_TO) {
            // The second half of a rename of the copy, or of one of its aliases, to `name`.
            auto mit = moves.find(ev.cookie);
            if (mit != moves.end() && mit->second.copy == c) {
                if (mit->second.opens.open > 0) {
                    Alias& a = c->aliases[name];
                    a.open += mit->second.opens.open;
                    a.of_copy += mit->second.opens.of_copy;
                }
                moves.erase(mit);
            }
        } else if (c->aliases.count(name)) {
            alias_event(*c, name, ev.mask, ev.cookie);
        }
        if (name == c->name && (ev.mask & (IN_CREATE | IN_MOVED_TO))) watch_file(*c);
    }
}

void HoldWatcher::Impl::folder_gone(int wd) {
    auto fit = folders.find(wd);
    if (fit == folders.end()) return;
    for (Copy* c : fit->second.copies) {
        c->wd = -1;
        log::info("The folder of {} is no longer watched", CTX_UTIL, c->path);
    }
    folders.erase(fit);
}

void HoldWatcher::Impl::copy_event(Copy& c, std::uint32_t mask, std::uint32_t cookie, double at) {
    if (c.guards > 0) {
        if (c.held_valid) c.held.push_back({mask, cookie, at});
        return;
    }
    apply(c, mask, cookie, at);
}

void HoldWatcher::Impl::alias_event(Copy& c, const std::string& name, std::uint32_t mask,
                                    std::uint32_t cookie) {
    auto it = c.aliases.find(name);
    Alias& a = it->second;
    if (mask & IN_OPEN) {
        ++a.open;
    } else if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        // Whose open ended is not told: the copy's opens are at most those still open.
        a.of_copy = std::min(a.of_copy, --a.open);
        if (a.of_copy <= 0) c.aliases.erase(it);
    } else if (mask & IN_MOVED_FROM) {
        moves[cookie] = {&c, it->second};
        c.aliases.erase(it);
    }
}

void HoldWatcher::Impl::apply(Copy& c, std::uint32_t mask, std::uint32_t cookie, double at) {
    HoldActivity& s = c.seen;
    if (mask & IN_OPEN) {
        ++s.foreign_opens;
        ++s.open_now;
        c.scan_cmdline = true;
    }
    if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) close_seen(c);
    if (mask & IN_CLOSE_WRITE) {
        s.write_closed = true;
        ++saves;
    }
    if (mask & (IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
        s.last_write = at;
        // A finished file renamed onto the copy is a complete write; anything else starts one.
        s.write_closed = (mask & IN_MOVED_TO) != 0;
        if (s.write_closed) ++saves;
        c.wrote = true;
    }
    if (mask & IN_MOVED_FROM) {
        // The opens not yet closed belong to the file now under another name (or elsewhere).
        moves[cookie] = {&c, {s.open_now, s.open_now}};
        s.open_now = 0;
    }
    if (mask & IN_MOVED_TO) {
        // The copy renamed back: its opens under the other name count again.
        auto mit = moves.find(cookie);
        if (mit != moves.end() && mit->second.copy == &c) {
            s.open_now += mit->second.opens.of_copy;
            moves.erase(mit);
        }
    }
}

void HoldWatcher::Impl::close_seen(Copy& c) {
    // A close by a process found holding the copy at its check is not one of the opens counted
    // since. Which process closed is not told; how many of their descriptors went away since is.
    if (!c.fd_holders.empty() && c.close_credit < 0) c.close_credit = recount_fd_holders(c);
    if (c.close_credit > 0) {
        --c.close_credit;
        return;
    }
    if (c.seen.open_now > 0) --c.seen.open_now;
}

int HoldWatcher::Impl::recount_fd_holders(Copy& c) {
    int gone = 0;
    for (auto it = c.fd_holders.begin(); it != c.fd_holders.end();) {
        const auto start = process_start(it->first);
        const int now =
            start && *start == it->second.start ? descriptors_naming(it->first, c.resolved).all : 0;
        // A holder's later opens are counted as foreign opens: only fewer descriptors count here.
        if (now < it->second.descriptors) {
            gone += it->second.descriptors - now;
            it->second.descriptors = now;
        }
        if (it->second.descriptors == 0)
            it = c.fd_holders.erase(it);
        else
            ++it;
    }
    return gone;
}

void HoldWatcher::Impl::finish_batch() {
    std::vector<Copy*> scan;
    for (auto& [path, c] : copies) {
        c.close_credit = -1;
        if (c.scan_cmdline) {
            c.scan_cmdline = false;
            scan.push_back(&c);
        }
        if (c.wrote) {
            c.wrote = false;
            c.stamp = FileStamp::of(c.path);
        }
    }
    moves.clear();
    if (!scan.empty()) scan_command_lines(scan);
}

void HoldWatcher::Impl::settle_guarded(Copy& c) {
    std::vector<HeldEvent> events = std::move(c.held);
    c.held.clear();
    const int own_read = std::exchange(c.own_read, 0);
    const int own_write = std::exchange(c.own_write, 0);
    if (!std::exchange(c.held_valid, true)) {
        c.needs_recheck = true;
        return;
    }
    // Takes away the last `n` events of kind `mask`: which of several like events were own ones
    // is not told, and only their number matters for the counts.
    auto drop_last = [&events](std::uint32_t mask, int n) {
        for (auto it = events.rbegin(); it != events.rend() && n > 0; ++it) {
            if (it->mask & mask) {
                it->mask &= ~mask;
                --n;
            }
        }
    };
    drop_last(IN_OPEN, own_read + own_write);
    drop_last(IN_CLOSE_NOWRITE, own_read);
    drop_last(IN_CLOSE_WRITE, own_write);
    if (own_write > 0) {
        // The writes are this process's own when no other process could have written: none had
        // the copy open at the guard's start and none opened it meanwhile.
        const bool foreign_open = c.seen.open_now > 0 || !c.fd_holders.empty() ||
                                  std::any_of(events.begin(), events.end(), [](const HeldEvent& e) {
                                      return (e.mask & IN_OPEN) != 0;
                                  });
        if (!foreign_open)
            for (auto& e : events) e.mask &= ~(IN_MODIFY | IN_CREATE);
    }
    // The opens and closes kept are the earliest of each kind: each close still follows an open.
    for (const auto& e : events)
        if (e.mask != 0) apply(c, e.mask, e.cookie, e.at);
}

int HoldWatcher::Impl::find_fd_holders(Copy& c) {
    c.fd_holders.clear();
    int writers = 0;
    try {
        ProcOpenFileLister lister;
        const std::string& wanted = c.resolved;
        const auto listing =
            lister.list_open_files([&wanted](std::string_view p) { return p == wanted; });
        for (const auto& proc : listing) {
            if (proc.error != 0 || proc.paths.empty() || proc.pid == self) continue;
            const auto start = process_start(proc.pid);
            if (!start) continue;
            const Descriptors d = descriptors_naming(proc.pid, c.resolved);
            if (d.all == 0) continue;
            c.fd_holders[proc.pid] = {*start, d.all};
            writers += d.writable;
        }
    } catch (const std::exception& e) {
        log::info("Cannot list the processes that hold {} open: {}", CTX_UTIL, c.path, e.what());
    }
    return writers;
}

void HoldWatcher::Impl::scan_command_lines(const std::vector<Copy*>& wanted) {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return;
    DIR* d = ::fdopendir(proc.get());
    if (!d) return;
    proc.release();
    while (const dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid == self) continue;
        const auto cmdline =
            read_proc_file(std::string("/proc/") + e->d_name + "/cmdline", kCmdlineMax);
        if (!cmdline || cmdline->empty()) continue;  // ended, not readable, or a kernel thread
        std::vector<Copy*> named;
        std::string_view rest(*cmdline);
        while (!rest.empty()) {
            const size_t end = rest.find('\0');
            const std::string_view arg = rest.substr(0, end);
            for (Copy* c : wanted) {
                if (std::find(named.begin(), named.end(), c) != named.end()) continue;
                if (argument_names_path(arg, c->path) ||
                    (c->resolved != c->path && argument_names_path(arg, c->resolved)))
                    named.push_back(c);
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        if (named.empty()) continue;
        const auto start = process_start(pid);
        if (!start) continue;
        for (Copy* c : named) c->named_by[pid] = *start;
    }
    ::closedir(d);
}

void HoldWatcher::Impl::recheck(Copy& c) {
    c.needs_recheck = false;
    c.seen.open_now = 0;
    c.aliases.clear();
    c.close_credit = -1;
    watch_file(c);
    const int writers = find_fd_holders(c);
    scan_command_lines({&c});
    const FileStamp now = FileStamp::of(c.path);
    if (!(now == c.stamp)) {
        // Written while events were lost: by a process that opened it.
        c.stamp = now;
        ++c.seen.foreign_opens;
        c.seen.last_write = clock.monotonic();
        c.seen.write_closed = writers == 0;
    }
}

void HoldWatcher::Impl::watch_file(Copy& c) {
    const int wd = ::inotify_add_watch(fd, c.path.c_str(), kFileMask | IN_DONT_FOLLOW);
    if (wd < 0) return;  // gone again, or out of watches: only merged events may then be missed
    auto [it, fresh] = file_watches.try_emplace(wd, &c);
    if (fresh) c.file_wds.push_back(wd);
}

void HoldWatcher::Impl::drop_watches(Copy& c) {
    for (int wd : c.file_wds) {
        ::inotify_rm_watch(fd, wd);
        file_watches.erase(wd);
    }
    c.file_wds.clear();
    if (c.wd < 0) return;
    auto fit = folders.find(c.wd);
    if (fit == folders.end()) return;
    std::erase(fit->second.copies, &c);
    if (fit->second.copies.empty()) {
        ::inotify_rm_watch(fd, c.wd);
        folders.erase(fit);
    }
}

bool HoldWatcher::Impl::forget_ended(Copy& c) {
    bool held = false;
    for (auto it = c.named_by.begin(); it != c.named_by.end();) {
        const auto start = process_start(it->first);
        if (start && *start == it->second) {
            held = true;
            ++it;
        } else {
            it = c.named_by.erase(it);
        }
    }
    for (auto it = c.fd_holders.begin(); it != c.fd_holders.end();) {
        const auto start = process_start(it->first);
        if (start && *start == it->second.start) {
            held = true;
            ++it;
        } else {
            it = c.fd_holders.erase(it);
        }
    }
    return held;
}

// ---- HoldWatcher ----

HoldWatcher::HoldWatcher(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

HoldWatcher::~HoldWatcher() = default;

void HoldWatcher::watch(const std::string& path) {
    try {
        std::lock_guard g(impl_->m);
        Impl& im = *impl_;
        const std::string key = normal_path(path);
        if (im.copies.count(key)) return;
        const fs::path p(key);
        if (!p.is_absolute() || !p.has_filename()) {
            log::info("Cannot watch {} for its holders: not the absolute path of a file", CTX_UTIL,
                      path);
            return;
        }
        if (!im.ensure_instance()) return;
        // What was queued so far belongs to the copies already watched.
        im.drain();
        im.finish_batch();
        const std::string folder = p.parent_path().string();
        const int wd = ::inotify_add_watch(im.fd, folder.c_str(), kFolderMask);
        if (wd < 0) {
            const int err = errno;
            log::info("Cannot watch {} for its holders: {}{}", CTX_UTIL, path, errno_text(err),
                      err == ENOSPC ? " (the user's inotify watches are all in use)" : "");
            return;
        }
        Impl::Copy& c = im.copies[key];
        c.path = key;
        c.name = p.filename().string();
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(p, ec);
        c.resolved = ec ? key : resolved.string();
        c.generation = im.next_id++;
        c.wd = wd;
        c.seen.watched = true;
        c.stamp = FileStamp::of(key);
        Impl::Folder& f = im.folders[wd];
        f.path = folder;
        f.copies.push_back(&c);
        im.watch_file(c);
        // Applications started before the watch: they may hold it open already, or have read it
        // and closed it while they keep running. An open or close while the descriptors are
        // listed could be counted both as an event and as a holder found, so the copy's events
        // wait meanwhile, and the listing is made again when some came.
        c.guards = 1;
        bool quiet = false;
        for (int attempt = 0; attempt < 3 && !quiet; ++attempt) {
            c.held.clear();
            im.find_fd_holders(c);
            im.drain();
            quiet = std::none_of(c.held.begin(), c.held.end(), [](const HeldEvent& e) {
                return (e.mask & (IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0;
            });
        }
        c.guards = 0;
        if (!std::exchange(c.held_valid, true)) c.needs_recheck = true;
        for (auto e : std::exchange(c.held, {})) {
            if (!quiet) {
                // Still busy: the opens show as foreign opens, the holders as found.
                if (e.mask & IN_OPEN) ++c.seen.foreign_opens;
                e.mask &= ~(IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
            }
            if (e.mask != 0) im.apply(c, e.mask, e.cookie, e.at);
        }
        im.scan_command_lines({&c});
        im.finish_batch();
    } catch (const std::exception& e) {
        log::info("Cannot watch {} for its holders: {}", CTX_UTIL, path, e.what());
    }
}

void HoldWatcher::unwatch(const std::string& path) {
    std::lock_guard g(impl_->m);
    Impl& im = *impl_;
    Impl::Copy* c = im.find(path);
    if (!c) return;
    im.drop_watches(*c);
    const std::string key = c->path;
    im.copies.erase(key);
}

HoldActivity HoldWatcher::activity(const std::string& path) {
    std::lock_guard g(impl_->m);
    Impl& im = *impl_;
    im.drain();
    im.finish_batch();
    Impl::Copy* c = im.find(path);
    if (!c) return {};
    HoldActivity a = c->seen;
    if (c->wd < 0) {
        a.watched = false;
        return a;
    }
    if (c->needs_recheck) {
        im.recheck(*c);
        a = c->seen;
    }
    a.watched = true;
    for (const auto& [name, alias] : c->aliases) a.open_now += alias.of_copy;
    a.held_by_process = im.forget_ended(*c);
    return a;
}

HoldWatcher::OwnAccess HoldWatcher::own_access(const std::string& path) {
    std::lock_guard g(impl_->m);
    Impl& im = *impl_;
    Impl::Copy* c = im.find(path);
    if (!c || c->wd < 0) return OwnAccess(nullptr, 0, path, path);
    const std::uint64_t id = im.next_id++;
    if (im.second_names) {
        // A hidden name beside the copy: the events of opens by it carry that name.
        const std::string name =
            (fs::path(c->path).parent_path() /
             (".__ql_own_" + std::to_string(im.self) + "_" + std::to_string(id)))
                .string();
        bool linked = ::link(c->path.c_str(), name.c_str()) == 0;
        if (!linked && errno == EEXIST) {
            // Left by an earlier process that had the same id and ended without removing it.
            ::unlink(name.c_str());
            linked = ::link(c->path.c_str(), name.c_str()) == 0;
        }
        if (linked) {
            im.guards[id] = {c->path, c->generation, name};
            return OwnAccess(this, id, name, path);
        }
    }
    // What was queued so far was not this access.
    im.drain();
    im.finish_batch();
    ++c->guards;
    im.guards[id] = {c->path, c->generation, {}};
    return OwnAccess(this, id, path, path);
}

void HoldWatcher::Impl::listen() {
    set_current_thread_name("HoldWatch");
    while (true) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::warn("The watch of the edited files stopped: {}", CTX_UTIL, errno_text(errno));
            return;
        }
        if (p[1].revents) return;
        bool saved = false;
        {
            std::lock_guard g(m);
            const std::uint64_t before = saves;
            drain();
            finish_batch();
            saved = saves != before;
        }
        if (!saved) continue;
        std::lock_guard g(listener_m);
        try {
            if (listener) listener();
        } catch (...) {
            log::exception("Error in the listener of saved copies", CTX_UTIL);
        }
    }
}

void HoldWatcher::Impl::stop_listening() {
    if (!listener_thread.joinable()) return;
    const std::uint64_t one = 1;
    if (::write(stop_fd.get(), &one, sizeof one) < 0) {
        // An eventfd only refuses a write when its counter is full: the thread is told already.
    }
    listener_thread.join();
    stop_fd.reset();
}

void HoldWatcher::set_save_listener(std::function<void()> listener) {
    Impl& im = *impl_;
    const bool wanted = static_cast<bool>(listener);
    {
        std::lock_guard g(im.listener_m);
        im.listener = std::move(listener);
    }
    if (!wanted) return im.stop_listening();
    if (im.listener_thread.joinable()) return;
    {
        std::lock_guard g(im.m);
        if (!im.ensure_instance()) return;
    }
    im.stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!im.stop_fd) {
        log::info("Cannot follow the saves of the edited files as they happen: {}", CTX_UTIL,
                  errno_text(errno));
        return;
    }
    im.listener_thread = std::thread([&im] { im.listen(); });
}

void HoldWatcher::set_second_names(bool enabled) {
    std::lock_guard g(impl_->m);
    impl_->second_names = enabled;
}

void HoldWatcher::note_own_open(std::uint64_t id, bool writable) {
    std::lock_guard g(impl_->m);
    Impl& im = *impl_;
    auto it = im.guards.find(id);
    if (it == im.guards.end() || !it->second.second_name.empty()) return;
    Impl::Copy* c = im.find(it->second.path);
    if (!c || c->generation != it->second.generation) return;
    ++(writable ? c->own_write : c->own_read);
}

void HoldWatcher::end_own_access(std::uint64_t id) {
    try {
        std::lock_guard g(impl_->m);
        Impl& im = *impl_;
        auto it = im.guards.find(id);
        if (it == im.guards.end()) return;
        const Impl::Guard guard = it->second;
        im.guards.erase(it);
        if (!guard.second_name.empty()) {
            ::unlink(guard.second_name.c_str());
            return;
        }
        // The own closes were queued when the descriptors were closed, before this point.
        im.drain();
        Impl::Copy* c = im.find(guard.path);
        if (c && c->generation == guard.generation && --c->guards == 0) im.settle_guarded(*c);
        im.finish_batch();
    } catch (const std::exception& e) {
        log::info("Cannot settle the own access to a watched file: {}", CTX_UTIL, e.what());
    }
}

}  // namespace quillet
