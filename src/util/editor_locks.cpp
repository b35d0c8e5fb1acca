#include "util/editor_locks.hpp"
#include "util/unique_fd.hpp"

#include <array>
#include <filesystem>
#include <limits>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#endif

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#endif

namespace quillet {

namespace {

// Block 0 of a swap file: id (2 bytes), version (10), page size, file time, inode and process id
// (4 bytes each, least significant first), user name (40), host name (40), file name (900), then
// the magic numbers in the writer's own layout.
constexpr std::size_t B0_VERSION = 2, B0_VERSION_SIZE = 10;
constexpr std::size_t B0_PID = 24;
constexpr std::size_t B0_UNAME = 28, B0_UNAME_SIZE = 40;
constexpr std::size_t B0_HNAME = 68, B0_HNAME_SIZE = 40;
constexpr std::size_t B0_FNAME = 108, B0_FNAME_SIZE = 900;
constexpr std::size_t B0_MAGIC = 1008;

constexpr uint32_t MAGIC_LONG = 0x30313233;
constexpr uint32_t MAGIC_INT = 0x20212223;
constexpr uint16_t MAGIC_SHORT = 0x1213;
constexpr unsigned char MAGIC_CHAR = 0x55;

// The second id byte: '0' for a plain swap file, the others for an encrypted one (whose block 0
// is still written in clear).
constexpr std::string_view B0_ID1 = "0cCdef";

// vim cuts the base name to this many bytes before it adds ".swp".
constexpr std::size_t SWAP_BASE_MAX = 250;

unsigned char byte_at(std::string_view d, std::size_t i) {
    return static_cast<unsigned char>(d[i]);
}

// `width` bytes at `at` as an unsigned number in the given byte order.
uint64_t read_uint(std::string_view d, std::size_t at, std::size_t width, bool big_endian) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t k = big_endian ? i : width - 1 - i;
        v = (v << 8) | byte_at(d, at + k);
    }
    return v;
}

// The magic numbers of one layout: the size of a long and the byte order.
bool magic_matches(std::string_view d, std::size_t long_size, bool big_endian) {
    const std::size_t int_at = B0_MAGIC + long_size;
    const std::size_t short_at = int_at + 4;
    const std::size_t char_at = short_at + 2;
    if (d.size() <= char_at) return false;
    return read_uint(d, B0_MAGIC, long_size, big_endian) == MAGIC_LONG &&
           read_uint(d, int_at, 4, big_endian) == MAGIC_INT &&
           read_uint(d, short_at, 2, big_endian) == MAGIC_SHORT &&
           byte_at(d, char_at) == MAGIC_CHAR;
}

// The text of a fixed-size field up to its first NUL.
std::string field_text(std::string_view d, std::size_t at, std::size_t size) {
    std::string_view f = d.substr(at, size);
    return std::string(f.substr(0, f.find('\0')));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal digits at the start of `s`, consumed; none when there are none or they overflow.
std::optional<int64_t> take_number(std::string_view& s) {
    std::size_t n = 0;
    int64_t v = 0;
    while (n < s.size() && is_digit(s[n])) {
        const int d = s[n] - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
        ++n;
    }
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

}  // namespace

std::optional<VimSwapHeader> parse_vim_swap_header(std::string_view data) {
    if (data.size() < 2 || data[0] != 'b' || B0_ID1.find(data[1]) == std::string_view::npos)
        return std::nullopt;
    bool big_endian = false;
    bool known = false;
    for (const std::size_t long_size : {std::size_t{8}, std::size_t{4}}) {
        for (const bool be : {false, true}) {
            if (!known && magic_matches(data, long_size, be)) {
                known = true;
                big_endian = be;
            }
        }
    }
    if (!known) return std::nullopt;
    VimSwapHeader h;
    h.version = field_text(data, B0_VERSION, B0_VERSION_SIZE);
    h.user = field_text(data, B0_UNAME, B0_UNAME_SIZE);
    h.host = field_text(data, B0_HNAME, B0_HNAME_SIZE);
    h.file_name = field_text(data, B0_FNAME, B0_FNAME_SIZE);
    // The process id is one of the portable fields: least significant byte first everywhere.
    h.pid = static_cast<int64_t>(read_uint(data, B0_PID, 4, false));
    h.big_endian = big_endian;
    return h;
}

std::optional<EmacsLockOwner> parse_emacs_lock(std::string_view text) {
    if (text.size() > EMACS_LOCK_TEXT_MAX) return std::nullopt;
    // The user is everything before the last "@", the host everything from there to the last
    // ".", which starts the process id (host names have dots of their own).
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot < at) return std::nullopt;
    EmacsLockOwner owner;
    owner.user = std::string(text.substr(0, at));
    owner.host = std::string(text.substr(at + 1, dot - at - 1));
    std::string_view rest = text.substr(dot + 1);
    const auto pid = take_number(rest);
    if (!pid) return std::nullopt;
    owner.pid = *pid;
    if (rest.empty()) return owner;
    // The boot time follows a ":"; a file system that stores ":" in link targets as U+F022
    // gives it in that form.
    static constexpr std::string_view PRIVATE_COLON = "\xEF\x80\xA2";
    if (rest.starts_with(':'))
        rest.remove_prefix(1);
    else if (rest.starts_with(PRIVATE_COLON))
        rest.remove_prefix(PRIVATE_COLON.size());
    else
        return std::nullopt;
    const auto boot = take_number(rest);
    if (!boot || !rest.empty()) return std::nullopt;
    owner.boot_time = *boot;
    return owner;
}

bool is_vim_swap_name(std::string_view entry, std::string_view name) {
    if (name.empty()) return false;
    const std::string_view base = name.substr(0, SWAP_BASE_MAX);
    const bool add_dot = base.front() != '.';
    const std::size_t stem = (add_dot ? 1 : 0) + base.size();
    if (entry.size() != stem + 4) return false;
    if (add_dot && entry.front() != '.') return false;
    if (entry.substr(add_dot ? 1 : 0, base.size()) != base) return false;
    if (entry.substr(stem, 2) != ".s") return false;
    // ".swp" first, then counting down: the last letter from "p" (after "w") or "z" to "a", the
    // one before it from "w" to "a".
    const char first = entry[stem + 2];
    const char second = entry[stem + 3];
    if (first < 'a' || first > 'w' || second < 'a' || second > 'z') return false;
    return first != 'w' || second <= 'p';
}

std::string emacs_lock_name(std::string_view name) {
    return ".#" + std::string(name);
}

#if !defined(_WIN32)
bool process_alive(int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
#else
bool process_alive(int64_t) {
    return false;
}
#endif

#if defined(__linux__)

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
    const std::string_view here = std::string_view(m.node_name).substr(0, B0_HNAME_SIZE - 1);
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

#else

bool editor_holds(const std::string&) {
    return false;
}

#endif

}  // namespace quillet
